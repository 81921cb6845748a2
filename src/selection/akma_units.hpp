// The internal (AKMA) time unit and Boltzmann's constant, shared by expressions, selections and dynamics.
#pragma once

#include "services/constants.hpp"
