#pragma once
// The desktop shell's facilities.

#include "platform/shell/application.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/image.hpp"
#include "platform/shell/notifications.hpp"
#include "platform/shell/open_default.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/types.hpp"
#include "platform/shell/ui_queue.hpp"
#include "platform/shell/url.hpp"
#include "platform/shell/window.hpp"
