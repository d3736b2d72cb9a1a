#pragma once
// The framework's facilities that the application registers: message dialogs, process
// control and the URL opener. (The update client's facility is in updater/.)
#include "desktop/app.hpp"

namespace pk::desktop {

// "dialog": the message dialog service is the backend's; pages get no dialog command.
Facility dialog_facility();

// "process": the page commands `restart` (the running executable again, with its
// arguments) and `exit` with {"code": integer}.
Facility process_facility();

// "opener": `open_url` {"url"} under the module's scope rule, and `reveal_item_in_dir`
// {"path"}, both through the desktop's own handler. With link handling, every page also
// gets the script that hands qualifying link clicks to `open_url`.
Facility opener_facility(bool link_handling);

}  // namespace pk::desktop
