#include "quillon/decoder.hpp"
