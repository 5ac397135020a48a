// The Python-free part of the progress reporter: the short form in which the bar's postfix
// shows a monomial count ("999", "1.00K", "12.3K", "1000K", "1.23M", ... up to "Q+").
// The reporter itself, which drives a Python progress bar, is in progress.py.h.
#pragma once

#include <string>

#include "core/interface/number_format.h"

namespace quivex {

std::string monomial_short_form(u128 count);

}  // namespace quivex
