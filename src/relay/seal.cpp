#include "relay/seal.hpp"
