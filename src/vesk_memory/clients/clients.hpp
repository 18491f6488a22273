// vesk_memory::clients: the client constants (DATE_ONLY_LENGTH, DATETIME_FULL_LENGTH,
// DATETIME_NO_SEC_LENGTH, PEPPER, TIME_ONLY_LENGTH).
//
//   #include "vesk_memory/clients/clients.hpp"
//   auto n = vesk_memory::clients::DATE_ONLY_LENGTH;
#pragma once

#include "vesk_memory/clients/constants.hpp"
