// Asio standalone, as every gateway file includes it.
#ifndef PLCRTU_GATEWAY_ASIO_CONFIG_H
#define PLCRTU_GATEWAY_ASIO_CONFIG_H

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#endif
