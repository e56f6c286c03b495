// Must compile: the camera layer of the core sees the settings store below it.
#include "core/settings/preference_helper.hpp"
