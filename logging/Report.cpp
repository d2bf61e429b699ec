/*
 * Expands the placeholders of a report form and writes one report to a free-text stream and to the
 * catalogue log. The same values go through two forms: the text form on the stream, and the detail
 * form after the catalogue message.
 */
#include "Report.h"

namespace reportform {

// The text between braces is copied in chunks. For example, "a{}b{0}" with one value x writes "a",
// then x (the bare "{}" takes index 0 and moves next on to 1), then "b", then x again for "{0}".
void write(std::ostream& out, const char* form, const Value* values, std::size_t count) {
    std::size_t next = 0;
    const char* chunk = form;
    const char* p = form;
    for (; *p; ++p) {
        if (*p != '{' && *p != '}') continue;
        out.write(chunk, p - chunk);
        if (p[1] == *p) {  // "{{" or "}}": the brace itself
            ++p;
            chunk = p;
            continue;
        }
        std::size_t index = next;
        if (p[1] == '}') {
            ++next;
        } else {
            index = 0;
            while (p[1] >= '0' && p[1] <= '9') index = index * 10 + std::size_t(*++p - '0');
        }
        ++p;  // the closing brace
        // An index past count writes nothing; ReportForm rejects such a form at compile time.
        if (index < count) values[index].writeTo(out);
        chunk = p + 1;
    }
    out.write(chunk, p - chunk);
}

}  // namespace reportform

void ReportTo::write(std::optional<unsigned> level, const CatalogueMessage& message,
                     const char* text, const char* detail, const reportform::Value* values,
                     std::size_t count) const {
    if (text_) {
        // The level is set before anything is written, so the whole line carries it; SameLevel
        // (empty) and a plain ostream leave the level unchanged.
        if (levels_ && level) levels_->level(*level);
        if (tag_) *text_ << tag_;
        reportform::write(*text_, text, values, count);
        *text_ << std::endl;
    }
    if (catalogue_) {
        MessageLogger& c = *catalogue_;
        c << (tag_ ? c.getLogMessage(message, tag_) : c.getLogMessage(message));
        reportform::write(c, detail, values, count);
        c << std::endl;
    }
}
