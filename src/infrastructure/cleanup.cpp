#include "infrastructure/cleanup.hpp"
