// One report written to both logs by one call: the free-text line on a log stream, then the
// numbered catalogue message on the catalogue log, each built from the same values given once,
// so that the two cannot come to say different things. In the manner of ereport(level,
// message, detail):
//     logReport(serverLog(), 400, msg::core::ProxyAnswerDropped,
//               "Response packet from [{}] dropped: {}", "{}/ {}", address, reason);
// writes "Response packet from [10.0.0.9] dropped: expired" at level 400 on the server log,
// then on the catalogue log the stamp, the catalogue's text of the message (the message's own
// text when the catalogue has none) and "10.0.0.9/ expired".
// In a form "{}" is the next value, "{N}" value N (from 0), "{{" and "}}" a brace; a form that
// names a value not given does not compile. SameLevel writes the line at the stream's current
// level. A stream and a logger held elsewhere: ReportTo{log_, ml_} (a null one leaves its line
// out); a loader's tag before the free text and as "[tag]" before the catalogue text:
// ReportTo{log, &ml, tag}.
#ifndef LOGGING_REPORT_H
#define LOGGING_REPORT_H

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>

#include "CatalogueMessage.h"
#include "MessageLogger.h"
#include "logstream.h"

namespace reportform {

// True when every placeholder of form names one of count values and every brace is paired.
constexpr bool valid(const char* form, std::size_t count) {
    std::size_t next = 0;
    for (const char* p = form; *p; ++p) {
        if (*p == '}') {
            if (p[1] != '}') return false;
            ++p;
            continue;
        }
        if (*p != '{') continue;
        if (p[1] == '{') {
            ++p;
            continue;
        }
        std::size_t index = 0;
        if (p[1] == '}') {
            index = next++;
        } else {
            bool digits = false;
            while (p[1] >= '0' && p[1] <= '9') {
                index = index * 10 + std::size_t(p[1] - '0');
                digits = true;
                ++p;
            }
            if (!digits || p[1] != '}') return false;
        }
        ++p;
        if (index >= count) return false;
    }
    return true;
}

// Reached only by a form that is not valid: a call outside a constant expression, which
// stops the compilation.
inline void formNamesAValueNotGiven() {}

// One value of a report, written by the function that knows its type (a value whose writer
// takes it by non-const reference, such as a packet, is passed as it is).
class Value {
public:
    template <class T>
    explicit Value(T& value)
        : value_(std::addressof(value)), write_([](std::ostream& out, const void* v) {
              out << *static_cast<T*>(const_cast<void*>(v));
          }) {}
    void writeTo(std::ostream& out) const { write_(out, value_); }

private:
    const void* value_;
    void (*write_)(std::ostream&, const void*);
};

// Writes form with its placeholders replaced by the values.
void write(std::ostream& out, const char* form, const Value* values, std::size_t count);

}  // namespace reportform

// A form of a report for count values, checked when the program is compiled.
template <std::size_t count>
class ReportForm {
public:
    consteval ReportForm(const char* form) : form_(form) {
        if (!reportform::valid(form, count)) reportform::formNamesAValueNotGiven();
    }
    const char* text() const { return form_; }

private:
    const char* form_;
};

// The stream's current level: a line that has always been written without naming its own.
inline constexpr std::optional<unsigned> SameLevel;

// Where a report goes. A null stream or logger leaves its line out; a plain std::ostream has no
// levels and takes the line as it is. A tag starts the free-text line and stands in brackets
// between the stamp and the catalogue text.
class ReportTo {
public:
    // Implicit: a stream alone is where most reports go, with the catalogue log ml.
    ReportTo(logstream& log, MessageLogger* catalogue = &ml, const char* tag = nullptr)
        : ReportTo(&log, &log, catalogue, tag) {}
    ReportTo(logstream* log, MessageLogger* catalogue = &ml, const char* tag = nullptr)
        : ReportTo(log, log, catalogue, tag) {}
    ReportTo(std::ostream& log, MessageLogger* catalogue = &ml, const char* tag = nullptr)
        : ReportTo(&log, nullptr, catalogue, tag) {}
    ReportTo(std::ostream* log, MessageLogger* catalogue = &ml, const char* tag = nullptr)
        : ReportTo(log, nullptr, catalogue, tag) {}

    // The free-text line (at level unless SameLevel), then the catalogue line.
    void write(std::optional<unsigned> level, const CatalogueMessage& message, const char* text,
               const char* detail, const reportform::Value* values, std::size_t count) const;

private:
    ReportTo(std::ostream* text, logstream* levels, MessageLogger* catalogue, const char* tag)
        : text_(text), levels_(levels), catalogue_(catalogue), tag_(tag) {}

    std::ostream* text_;
    logstream* levels_;
    MessageLogger* catalogue_;
    const char* tag_;
};

// Writes the free-text form of the values to to's stream at level and then message with the
// detail form of the same values to its catalogue log.
template <class... V>
void logReport(const ReportTo& to, std::optional<unsigned> level, const CatalogueMessage& message,
               ReportForm<sizeof...(V)> text, ReportForm<sizeof...(V)> detail, V&&... values) {
    const std::array<reportform::Value, sizeof...(V)> given{reportform::Value(values)...};
    to.write(level, message, text.text(), detail.text(), given.data(), given.size());
}

#endif
