// Whether work may go to the worker queue's threads.
#pragma once

namespace converter::platform {

// Worker: on threads of the worker queue where they can be started;
// CallerOnly: everything on the caller's thread, with the same outcome.
enum class Threading { Worker, CallerOnly };

}  // namespace converter::platform
