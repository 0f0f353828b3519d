#pragma once
// Everything an application of the framework uses.

#include "larch/exception.hpp"
#include "larch/headers.hpp"
#include "larch/http_server.hpp"
#include "larch/log.hpp"
#include "larch/runner.hpp"
