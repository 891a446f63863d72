// The rpm query: every installed package with the CVE ids its change log names.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "packageinfo/processor/processor.h"
#include "runtime/error.h"

namespace deep::rpm {

class Parser final : public processor::Parser {
 public:
  void Parse(const runtime::Context& ctx, runtime::Chan<std::string>& lines,
             processor::RecordChan& records) override;

  // One line of rpm's output; a finished package, if any, is moved to `done`.
  void Feed(std::string_view line, std::optional<SensorProto::PackageInfo>& done);
  // The end of the output; the last package, if complete, is moved to `done`.
  void Finish(std::optional<SensorProto::PackageInfo>& done);

 private:
  void Take(std::optional<SensorProto::PackageInfo>& done);

  std::optional<SensorProto::PackageInfo> current_;
  std::set<std::string> fixedCVEs;
  bool expectFields_ = false;
  bool complete_ = false;
};

// A ready query, or an error when rpm is not on the search path.
runtime::Error NewProcessor(std::unique_ptr<processor::Processor>& out);

}  // namespace deep::rpm
