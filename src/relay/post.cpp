#include "relay/post.hpp"
