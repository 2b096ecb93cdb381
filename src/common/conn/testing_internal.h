#pragma once

// Helpers for the tests of the net packages.

#include "platform/base/testing/assert.h"
