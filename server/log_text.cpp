/*
 * Hands log escaping to the shared base escaper, overriding only its high-byte rule.
 */
#include "log_text.h"

#include "base/text.h"

namespace quvserver {

std::string escapeText(const std::string& text) {
    EscapeStyle style;
    style.high = HighBytes::KeptWhenUtf8;
    return escapeBytes(text, style);
}

}  // namespace quvserver
