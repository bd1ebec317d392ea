#include "run/services.hpp"
#include "format/camera.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char service_stop_command[] = "killall -9 onvifeventd >/dev/null 2>&1 ;"
                                              "/etc/init.d/smartsd stop >/dev/null 2>&1 ;"
                                              "/etc/init.d/storm stop >/dev/null 2>&1 ;"
                                              "/etc/init.d/websocketserver stop >/dev/null 2>&1 ;"
                                              "/etc/init.d/mod stop >/dev/null 2>&1 ;"
                                              "/etc/init.d/onvifstoraged stop >/dev/null 2>&1 ;"
                                              "/etc/init.d/onvifd stop >/dev/null 2>&1 ;";
constexpr const char upgrader_kill_command[] = "killall -9 upgrade.cgi >/dev/null 2>&1 ;"
                                               "killall -9 update_firmpkg >/dev/null 2>&1 ;";

} // namespace

void stop_services()
{
    // Not examined: the run goes on whatever the services did.
    static_cast<void>(std::system(service_stop_command));
    unlink(package_archive);
    const char *onvif = std::getenv("IS_ONVIF");
    if (onvif != nullptr && std::strcmp(onvif, "1") == 0)
        return;
    // Not examined either: an upgrader left running finds its package gone.
    static_cast<void>(std::system(upgrader_kill_command));
    // Not close-on-exec: the hand-off shell inherits this standard input.
    // Without /dev/null the input stays what the launcher gave.
    static_cast<void>(std::freopen("/dev/null", "r", stdin));
}
