#pragma once

#include "cloud/core/codec.h"

namespace quillmere::server {

using cloud::protoField;

} // namespace quillmere::server
