// A numbered catalogue message, named once where its set is defined: the set, its number in
// the set and the text used when no catalogue holds it.
//     namespace msg::server {
//     inline constexpr CatalogueMessage CannotBind{7, 3, "Cannot bind port "};
//     inline constexpr CatalogueMessage all[] = {CannotBind, ...};
//     static_assert(distinctNumbers(all));
//     }
//     logReport(log, 400, msg::server::CannotBind, "Cannot bind port {}", "{}", port);
// writes the free-text line and then the message (Report.h); the message alone:
//     ml << ml.getLogMessage(msg::server::CannotBind) << port << std::endl;
#ifndef LOGGING_CATALOGUEMESSAGE_H
#define LOGGING_CATALOGUEMESSAGE_H

#include <cstddef>

struct CatalogueMessage {
    int set;
    int number;
    const char* text;
};

// True when the table's messages all belong to one set and no number is used twice, so that
// a number is never reused by mistake.
template <std::size_t N>
constexpr bool distinctNumbers(const CatalogueMessage (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (table[i].set != table[j].set || table[i].number == table[j].number) return false;
    return true;
}

#endif
