// The clients table filled from the clients file: one NAS per line, eight fields separated by
// blanks and tabs.
#ifndef PROTOCOL_FILECLIENTS_H
#define PROTOCOL_FILECLIENTS_H

#include <cstddef>

#include "Clients.h"

class FileClients : public Clients {
public:
    FileClients(const char* fileName, std::ostream& log);
    int load() override;

    static constexpr size_t MAX_LINE = 4095;

    RWCString fileName;
};

#endif
