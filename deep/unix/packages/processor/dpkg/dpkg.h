// The dpkg query: dpkg-query's list of installed packages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packageinfo/processor/processor.h"
#include "runtime/error.h"

namespace deep::dpkg {

struct Version {
  std::string epoch;
  std::string upstreamVersion;
  std::string debianRevision;
};

// Debian's epoch:upstream-revision form.
runtime::Error parseVersion(std::string_view text, Version& out);

class Parser final : public processor::Parser {
 public:
  void Parse(const runtime::Context& ctx, runtime::Chan<std::string>& lines,
             processor::RecordChan& records) override;
};

// One output line of the query; false when the line names no installed package. A bad version
// is logged.
bool parseLine(std::string_view line, SensorProto::PackageInfo& out);

// A ready query, or an error when dpkg-query is not on the search path.
runtime::Error NewProcessor(std::unique_ptr<processor::Processor>& out);

}  // namespace deep::dpkg
