#pragma once
// The binding layer: include this from every source file of the module.
#include "bind/args.hpp"
#include "bind/classes.hpp"
#include "bind/conventions.hpp"
#include "bind/convert.hpp"
#include "bind/core.hpp"
#include "bind/registry.hpp"
