#pragma once
// Minecraft account authentication: the account record, the sign-in client, the service requests, the login
// chain and the refresh.

#include "mc-launcher/auth/account.hpp"
#include "mc-launcher/auth/client.hpp"
#include "mc-launcher/auth/login.hpp"
#include "mc-launcher/auth/refresh.hpp"
#include "mc-launcher/auth/requests.hpp"
