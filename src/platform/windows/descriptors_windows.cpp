#include "platform/descriptor_budget.hpp"

namespace converter::platform {

// Windows sets no limit of the kind a process meets (some millions of
// handles): a fixed number, far above what a run holds.
DescriptorBudget& DescriptorBudget::process() noexcept {
  static DescriptorBudget budget(4096);
  return budget;
}

}  // namespace converter::platform
