#include "hsmm/src/numerics.h"

namespace talvo::hsmm {

#include "hsmm/src/numerics_tables.inc"

}  // namespace talvo::hsmm
