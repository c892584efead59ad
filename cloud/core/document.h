#pragma once

#include "cloud/core/value.h"

namespace quillmere::cloud {

// One stored document as the backend reports it.
struct Document {
    QString name; // full resource name
    Map fields;
    Timestamp createTime;
    Timestamp updateTime;

    QString id() const { return name.section(u'/', -1); }
};

} // namespace quillmere::cloud
