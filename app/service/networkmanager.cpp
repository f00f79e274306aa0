#include "service/networkmanager.h"

SharedValue<QString> NetworkManager::s_jwt;
SharedValue<QString> NetworkManager::s_currentUserName;
SharedValue<int> NetworkManager::s_remainingMinutes;
