/*
 * Implements the operations behind the Python model classes as free functions over the HSMM
 * parameter records, most of them returning a Result rather than a bare value. Functions that
 * replace a whole record build a candidate, validate it and assign it only on success, so a failed
 * call leaves the caller's record as it was; indexed setters check only the index. Encoding and
 * decoding go to hsmm::serial, and the file functions add POSIX I/O around it. Reading loads the
 * whole file through a Descriptor. Writing a regular or absent file goes to a uniquely named
 * sibling that is fsynced, closed and then renamed over the target.
 */
#include "python/src/api/models.h"

#include "base/src/path.h"
#include "toolkit/src/dataset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace talvo::python::api {
namespace {

// Shared by stream_set_weight and stream_replace, which both require a weight list of exactly one
// entry.
constexpr Message STREAM_WEIGHT_ENTRIES{"stream weight requires one entry"};

// Emission counts are stored as signed 32-bit numbers in the model format.
constexpr std::size_t EMISSION_COUNT_LIMIT = hsmm::LEGACY_COUNT_LIMIT;

// Returns a copy of list[index], or nullopt when index is past the end; for a three-element list,
// index 3 yields nullopt instead of reading out of bounds.
template <class T>
std::optional<T> element(const std::vector<T>& list, std::size_t index) {
  if (index >= list.size()) return std::nullopt;
  return list[index];
}

}  // namespace

// --- Gaussian ---------------------------------------------------------------

Result<GaussianMixtureParameters, ModelError> gaussian_create(std::size_t components, std::size_t dimensions) {
  return GaussianMixtureParameters::create(components, dimensions);
}
std::size_t gaussian_components(const GaussianMixtureParameters& mixture) { return mixture.components(); }
std::size_t gaussian_dimensions(const GaussianMixtureParameters& mixture) { return mixture.dimensions; }
std::vector<float> gaussian_weights(const GaussianMixtureParameters& mixture) { return mixture.weights; }
std::vector<float> gaussian_means(const GaussianMixtureParameters& mixture) { return mixture.means; }
std::vector<float> gaussian_variances(const GaussianMixtureParameters& mixture) { return mixture.variances; }
std::vector<float> gaussian_variance_floors(const GaussianMixtureParameters& mixture) {
  return mixture.variance_floors;
}

Result<void, ModelError> gaussian_replace(GaussianMixtureParameters& mixture, std::size_t dimensions,
                                          std::vector<float> weights, std::vector<float> means,
                                          std::vector<float> variances, std::vector<float> variance_floors) {
  // The candidate is assembled from the moved arguments and validated before the assignment, so on
  // a validation error mixture keeps its previous weights, means, variances and floors.
  GaussianMixtureParameters candidate{std::move(weights), std::move(means), std::move(variances),
                                      std::move(variance_floors), dimensions};
  if (auto checked = candidate.validate(); !checked) return checked;
  mixture = std::move(candidate);
  return {};
}

// --- Stream -----------------------------------------------------------------

Result<StreamParameters, std::variant<ModelError, Message>> stream_create(std::size_t emissions,
                                                                          std::size_t components,
                                                                          std::size_t dimensions) {
  // Checked first, so a count the model format cannot store is refused before any memory is
  // reserved.
  if (emissions > EMISSION_COUNT_LIMIT) return fail(ModelError{"emission count exceeds the legacy format"});
  StreamParameters stream;
  // reserve may throw for a huge count; both length_error and bad_alloc become a Message instead
  // of escaping to the caller.
  try {
    stream.emissions.reserve(emissions);
  } catch (const std::bad_alloc&) {
    return fail(Message{"stream allocation failed"});
  } catch (const std::length_error&) {
    return fail(Message{"stream allocation failed"});
  }
  // Each emission is built separately from the same sizes; the first failing create returns its
  // ModelError and the partial stream is discarded. With emissions == 0 the loop does nothing and
  // an empty stream results.
  for (std::size_t i = 0; i < emissions; ++i) {
    auto mixture = GaussianMixtureParameters::create(components, dimensions);
    if (!mixture) return fail(mixture.error());
    stream.emissions.push_back(std::move(mixture).value());
  }
  // A new stream starts with weight 1.
  stream.weight = 1.0f;
  return stream;
}

std::size_t stream_emissions(const StreamParameters& stream) { return stream.emissions.size(); }
// The weight is exposed as a one-element list, the same shape stream_set_weight and stream_replace
// accept.
std::vector<float> stream_weight(const StreamParameters& stream) { return {stream.weight}; }

Result<void, Message> stream_set_weight(StreamParameters& stream, const std::vector<float>& values) {
  // Exactly one entry: {0.5} sets the weight, while {} or {0.5, 0.5} fail and leave it unchanged.
  if (values.size() != 1) return fail(STREAM_WEIGHT_ENTRIES);
  stream.weight = values[0];
  return {};
}

std::optional<GaussianMixtureParameters> stream_emission(const StreamParameters& stream, std::size_t index) {
  return element(stream.emissions, index);
}

Result<void, Message> stream_set_emission(StreamParameters& stream, std::size_t index,
                                          const GaussianMixtureParameters& value) {
  // Only the index is checked; the mixture itself is stored without validation.
  if (index >= stream.emissions.size()) return fail(Message{"emission index out of range"});
  stream.emissions[index] = value;
  return {};
}

Result<void, std::variant<ModelError, Message>> stream_replace(StreamParameters& stream,
                                                               const std::vector<float>& weight,
                                                               const std::vector<GaussianMixtureParameters>& emissions) {
  // The weight length is checked before any copying, and every copied mixture is validated before
  // stream is touched, so a failure on, say, the third mixture leaves both the emissions and the
  // weight as they were.
  if (weight.size() != 1) return fail(STREAM_WEIGHT_ENTRIES);
  std::vector<GaussianMixtureParameters> copies = emissions;
  for (const auto& mixture : copies) {
    if (auto checked = mixture.validate(); !checked) return fail(checked.error());
  }
  stream.emissions = std::move(copies);
  stream.weight = weight[0];
  return {};
}

// --- Duration ---------------------------------------------------------------

DurationParameters duration_create() { return DurationParameters{}; }

std::vector<float> duration_values(const DurationParameters& duration) {
  // Order is mean, variance, variance floor, matching duration_set_values.
  return {duration.mean, duration.variance, duration.variance_floor};
}

Result<void, Message> duration_set_values(DurationParameters& duration, const std::vector<float>& values) {
  // Any length other than three is refused before a field changes; the entries are read in the
  // order duration_values returns them.
  if (values.size() != 3) return fail(Message{"duration values require three entries"});
  duration.mean = values[0];
  duration.variance = values[1];
  duration.variance_floor = values[2];
  return {};
}

std::vector<std::int32_t> duration_constraints(const DurationParameters& duration) {
  // Order is minimum, maximum, fixed_mean, matching duration_set_constraints.
  return {duration.minimum, duration.maximum, duration.fixed_mean};
}

Result<void, Message> duration_set_constraints(DurationParameters& duration,
                                               const std::vector<std::int32_t>& values) {
  if (values.size() != 3) return fail(Message{"duration constraints require three entries"});
  duration.minimum = values[0];
  duration.maximum = values[1];
  duration.fixed_mean = values[2];
  return {};
}

// --- Model ------------------------------------------------------------------

ModelParameters model_create() { return ModelParameters{}; }
std::size_t model_streams(const ModelParameters& model) { return model.streams.size(); }
std::size_t model_durations(const ModelParameters& model) { return model.durations.size(); }

std::optional<StreamParameters> model_stream(const ModelParameters& model, std::size_t index) {
  return element(model.streams, index);
}

std::optional<DurationParameters> model_duration(const ModelParameters& model, std::size_t index) {
  return element(model.durations, index);
}

Result<void, Message> model_set_stream(ModelParameters& model, std::size_t index, const StreamParameters& value) {
  // Bounds only: the stream is stored as given, and model_validate checks the whole model on
  // demand.
  if (index >= model.streams.size()) return fail(Message{"stream index out of range"});
  model.streams[index] = value;
  return {};
}

Result<void, Message> model_set_duration(ModelParameters& model, std::size_t index,
                                         const DurationParameters& value) {
  if (index >= model.durations.size()) return fail(Message{"duration index out of range"});
  model.durations[index] = value;
  return {};
}

Result<void, ModelError> model_replace(ModelParameters& model, const std::vector<StreamParameters>& streams,
                                       const std::vector<DurationParameters>& durations) {
  // The whole model is validated as one candidate before it replaces model, so a validation error
  // changes nothing.
  ModelParameters candidate{streams, durations};
  if (auto checked = candidate.validate(); !checked) return checked;
  model = std::move(candidate);
  return {};
}

Result<void, ModelError> model_validate(const ModelParameters& model) { return model.validate(); }

Result<std::vector<std::size_t>, IoError> model_dimensions(const ModelParameters& model) {
  return toolkit::dataset::dimensions(model);
}

// --- Model encoding and decoding --------------------------------------------

Result<ModelParameters, IoError> model_read(const Bytes& bytes) {
  // Uses the library's default array entry budget; model_read_with_limits lets the caller choose
  // max_array_entries instead.
  return hsmm::serial::read_model(bytes, hsmm::serial::DEFAULT_ARRAY_ENTRY_BUDGET);
}

Result<ModelParameters, IoError> model_read_with_limits(const Bytes& bytes, std::size_t max_array_entries) {
  return hsmm::serial::read_model(bytes, max_array_entries);
}

// Unlike model_read, returns a DecodedModel, whose position and model the DecodedModel functions
// below expose.
Result<hsmm::serial::DecodedModel, IoError> model_read_prefix(const Bytes& bytes) {
  return hsmm::serial::read_model_prefix(bytes, hsmm::serial::DEFAULT_ARRAY_ENTRY_BUDGET);
}

Result<hsmm::serial::DecodedModel, IoError> model_read_prefix_with_limits(const Bytes& bytes,
                                                                          std::size_t max_array_entries) {
  return hsmm::serial::read_model_prefix(bytes, max_array_entries);
}

// Same as model_write_with_encoding with code 0.
Result<Bytes, IoError> model_write(const ModelParameters& model) { return hsmm::serial::write_model(model, 0); }

Result<Bytes, IoError> model_write_with_encoding(const ModelParameters& model, std::uint32_t code) {
  return hsmm::serial::write_model(model, code);
}

namespace {

// Must be called right after the failing system call, before anything else can overwrite errno.
FileSystemError os_failure() { return FileSystemError{IoError::from_os(errno)}; }

// Closes the descriptor on every path.
class Descriptor {
 public:
  // Takes ownership of fd, which may be negative when open failed; the destructor then does
  // nothing.
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting a failure (a delayed write error shows here).
  bool close() {
    // fd_ is cleared before the close call, so the destructor never closes the same number again,
    // even when ::close fails.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads until read returns 0 (end of file), retrying calls interrupted by a signal; an empty file
// yields empty Bytes. The Descriptor closes the file on both the success and the error returns.
Result<Bytes, FileSystemError> read_whole_file(const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(os_failure());
  Bytes contents;
  // A 64 KiB buffer on the stack; each pass appends only the count that read returned.
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(os_failure());
    }
    if (count == 0) break;
    contents.insert(contents.end(), chunk, chunk + count);
  }
  return contents;
}

// Loops because write may accept fewer bytes than asked, each call starting at the first unwritten
// byte. EINTR retries, and any other error returns false with errno still set for os_failure.
bool write_all(int fd, const Bytes& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// The directory part of `path` with its separator ("" for a bare name).
std::string directory_prefix(const std::string& path) {
  // For example "a/b/m.bin" gives "a/b/", "/m.bin" gives "/", and "m.bin" gives "", so the sibling
  // lands in the current directory.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where the bytes for `path` must go: through a symbolic link to the file it
// names, so that the link stays a link, as it would with writing in place.
std::string write_target(const std::string& path) {
  struct stat link {};
  // A path that is not a link, or cannot be lstat'ed (such as one that does not exist yet), is
  // used as given.
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  // realpath resolves the whole chain of links; when it fails, for instance on a link to a missing
  // file, the path itself is used. realpath allocates its result with malloc, hence the free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

// Opens a new file beside `path` whose name no other file has.
Result<std::pair<std::string, int>, FileSystemError> create_sibling(const std::string& path) {
  // The dotted name sits in the target's own directory, so the later rename stays within that
  // directory; the process id keeps concurrent processes apart.
  const std::string prefix = directory_prefix(path) + ".talvo-model-" + std::to_string(::getpid()) + "-";
  // The clock count only seeds the numbering: with seed 900 the attempts try suffixes 900, 901 and
  // so on up to 999.
  const auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + std::to_string(seed + attempt) + ".tmp";
    // O_EXCL makes open fail with EEXIST rather than reuse an existing file, so a name clash moves
    // on to the next suffix, while any other error stops at once.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{std::move(name), fd};
    if (errno != EEXIST) return fail(os_failure());
  }
  // After 100 clashes the failure is reported as EEXIST.
  return fail(FileSystemError{IoError::from_os(EEXIST)});
}

}  // namespace

Result<ModelParameters, std::variant<FileSystemError, IoError>> model_read_file(const std::string& path) {
  // The path is checked before anything is opened.
  if (auto checked = check_path({path}); !checked) return fail(std::move(checked).error());
  auto contents = read_whole_file(path);
  if (!contents) return fail(contents.error());
  // The whole file must decode as one model under the default budget.
  auto model = hsmm::serial::read_model(*contents, hsmm::serial::DEFAULT_ARRAY_ENTRY_BUDGET);
  if (!model) return fail(model.error());
  return std::move(model).value();
}

// A regular file (or a new one) is replaced by a complete new file in one
// rename: the bytes go to a sibling first, so a failed write (a full disk)
// leaves any existing model exactly as it was. Anything else that exists at
// the path (a directory, a device, a pipe) is opened in place as it is: a
// directory fails to open and is left alone, a device or pipe receives the
// bytes and is never replaced by a file.
Result<void, std::variant<FileSystemError, IoError>> model_write_file(const ModelParameters& model,
                                                                      const std::string& path,
                                                                      std::uint32_t encoding) {
  // Serialization happens before any file is touched, so an encoding error leaves the filesystem
  // unchanged.
  if (auto checked = check_path({path}); !checked) return fail(std::move(checked).error());
  auto bytes = hsmm::serial::write_model(model, encoding);
  if (!bytes) return fail(bytes.error());

  // With a link, stat and the later rename both act on the file it names.
  const std::string target = write_target(path);
  struct stat existing {};
  // A stat failure, most often a missing file, counts as absent and takes the sibling route.
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    // O_TRUNC without O_CREAT reuses the object as it is; close is called explicitly so that a
    // late write error is reported instead of being lost in the destructor.
    Descriptor file(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.get() < 0 || !write_all(file.get(), *bytes) || !file.close()) return fail(os_failure());
    return {};
  }

  auto sibling = create_sibling(target);
  if (!sibling) return fail(sibling.error());
  const std::string temporary = std::move(sibling->first);
  // Owns the temporary's descriptor, so every early return closes it.
  Descriptor file(sibling->second);
  // Removes the temporary on failure. Its argument is built from errno before the lambda body
  // runs, so the unlink cannot change the reported error.
  const auto abandon = [&](FileSystemError error) {
    ::unlink(temporary.c_str());
    return error;
  };
  // An existing file keeps its permissions.
  if (exists) ::fchmod(file.get(), existing.st_mode & 07777);
  // fsync before the rename puts the new content on storage before it becomes visible under the
  // target name.
  if (!write_all(file.get(), *bytes) || ::fsync(file.get()) != 0) return fail(abandon(os_failure()));
  if (!file.close()) return fail(abandon(os_failure()));
  // rename replaces target in one step, so readers see either the old file or the complete new
  // one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(abandon(os_failure()));
  return {};
}

// --- DecodedModel -----------------------------------------------------------

std::size_t decoded_position(const hsmm::serial::DecodedModel& decoded) { return decoded.position; }
// Returns a copy; the DecodedModel keeps its model.
ModelParameters decoded_parameters(const hsmm::serial::DecodedModel& decoded) { return decoded.model; }

// Moves the model out and empties the optional, so a second call fails with Consumed instead of
// returning a moved-from model.
Result<ModelParameters, Consumed> decoded_into_parameters(std::optional<hsmm::serial::DecodedModel>& decoded) {
  if (!decoded) return fail(Consumed{});
  ModelParameters model = std::move(decoded->model);
  decoded.reset();
  return model;
}

}  // namespace talvo::python::api
