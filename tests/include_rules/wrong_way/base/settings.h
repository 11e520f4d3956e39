// A base header that reaches up into a room above it.
#pragma once
#include "link/connection.h"
