/*
 * Binds the exported version and build-date strings to the QRV_WORKER_VERSION and
 * QRV_WORKER_BUILD_DATE macros.
 */
#include "version.h"

namespace deep::version {

const char* const Version = QRV_WORKER_VERSION;
const char* const BuildDate = QRV_WORKER_BUILD_DATE;

}  // namespace deep::version
