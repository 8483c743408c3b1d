#include "quillon/config.hpp"
