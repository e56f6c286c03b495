#pragma once
#include "support/test_tls.hpp"
