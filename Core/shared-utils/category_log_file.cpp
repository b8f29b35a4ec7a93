/*
 * Builds only the record's constant identity; every other field starts at its in-class default.
 */
#include "Core/shared-utils/category_log_file.h"

#include <utility>

CategoryLogFile::CategoryLogFile(int category_id, std::string category_name,
                                 std::string base)
    : category(category_id), name(std::move(category_name)), file_base(std::move(base)) {}
