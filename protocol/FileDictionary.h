// The dictionary filled from the dictionary file: VENDOR, ATTRIBUTE and VALUE lines.
#ifndef PROTOCOL_FILEDICTIONARY_H
#define PROTOCOL_FILEDICTIONARY_H

#include <iosfwd>
#include <string>

#include "Dictionary.h"

class FileDictionary : public Dictionary {
public:
    FileDictionary(const RWCString& fileName, std::ostream& log);
    ~FileDictionary() override = default;

    unsigned binaryStoreSize() const override;
    void restoreGuts(RWvistream& in) override;
    void saveGuts(RWvostream& out) const override;

    // Reads the whole file: 1 when it was read to its end (bad lines are reported and
    // skipped), 0 when it cannot be opened or read.
    int load() override;

    // One line of each kind, as read (line end included).
    void loadVendor(const std::string& line);
    void loadAttr(const std::string& line);
    void loadEval(const std::string& line);

    static constexpr size_t MAX_LINE = 4095;
    static constexpr size_t MAX_NAME = 31;
    static constexpr size_t MAX_DESCRIPTION = 255;

    RWCString fileName;
};

std::ostream& operator<<(std::ostream& os, const FileDictionary& d);

#endif
