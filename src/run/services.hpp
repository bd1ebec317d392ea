// Stops what would interfere with an upgrade.
#pragma once

void stop_services();
