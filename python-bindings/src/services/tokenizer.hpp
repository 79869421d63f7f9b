// Token accounting: the heuristic estimate (tokenizer_estimate.hpp) and the byte-pair encoder over
// caller-supplied ranks (tokenizer_encoder.hpp, built from the rank table, the pre-tokenising scanner, the
// merge and the linear encoder).
#pragma once

#include "services/tokenizer_encoder.hpp"
#include "services/tokenizer_estimate.hpp"
