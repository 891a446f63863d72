// Version stamps fixed at build time.
#pragma once

namespace deep::version {

extern const char* const Version;
extern const char* const BuildDate;

}  // namespace deep::version
