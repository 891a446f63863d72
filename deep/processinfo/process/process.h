// The record of one known process that the tree, the arbiter and the forensic evaluator share.
// The two slots keep this package independent of the packages that fill them: each user checks
// that a slot holds its own type and treats anything else as absent.
#pragma once

#include "machine_info.pb.h"

#include <memory>

namespace deep::pi {

struct TreeNode {
  virtual ~TreeNode() = default;
};
struct IDSProcessData {
  virtual ~IDSProcessData() = default;
};

struct Process {
  std::unique_ptr<TreeNode> Node;       // the tree's node, once added
  std::unique_ptr<IDSProcessData> IDS;  // the evaluator's data, once evaluated
  std::shared_ptr<SensorProto::ProcessInfo> PI;  // the stored record
};

}  // namespace deep::pi
