// DES and triple DES against the published known-answer tables, the FIPS 81 and SP 800-67
// examples, and OpenSSL's libcrypto on random keys and data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libcrypto_oracle.h"
#include "ospa.h"
#include "ospa_internal.h"
#include "test_util.h"

namespace {

// Owns one Ospa object pointer for the length of a scope and gives it to Ospa_dispose on exit.
// Copying is deleted, so two Handle values never dispose the same pointer. p starts null, and a
// creating call fills it through &k.p.
struct Handle {
    void* p = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Ospa_dispose(&p); }
};

// Runs Ospa_des with a fresh key object; iv (when given) is updated like the library does.
Bytes ospaDes(const Bytes& key, bool decrypt, Bytes* iv, const Bytes& in) {
    // The key object lives only for this call. It is disposed on return, after the result has been
    // copied into out.
    Handle k;
    // A return of 0 means the key was built. EXPECT rather than ASSERT records a failure but still
    // runs the cipher, so the caller's comparison reports as well.
    EXPECT_EQ(Ospa_desKey(&k.p, nullptr, 0, key.data(), unsigned(key.size())), 0);
    Bytes out(in.size());
    // A null iv gives block-by-block (ECB) mode. A non-null iv gives CBC, and the final chaining
    // value is written back into *iv. The tests here take 8 as the success value. The length must
    // be a whole number of 8-byte blocks, since 12 is rejected with -4 in the argument test.
    EXPECT_EQ(Ospa_des(k.p, decrypt, iv ? iv->data() : nullptr, in.data(), out.data(),
                       unsigned(in.size())),
              8);
    // The output always has the same length as the input, with no padding added.
    return out;
}

// Builds the 24-byte three-key form K||K||K from one 8-byte key. In encrypt-decrypt-encrypt order
// with equal keys, the middle decryption undoes the first encryption, so the result equals single
// DES with K.
Bytes times3(const Bytes& key) {
    Bytes k = key;
    k.insert(k.end(), key.begin(), key.end());
    k.insert(k.end(), key.begin(), key.end());
    return k;
}

// One known-answer row, held as hex text of 16 digits (8 octets) per field. The key text is also
// used in failure traces.
struct Kat {
    const char* key;
    const char* plain;
    const char* cipher;
};

// NIST SP 800-17 / SP 800-20 Table A.1: variable plaintext, key 0101010101010101.
const Kat kVariablePlaintext[] = {
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {"0101010101010101", "1000000000000000", "4bd388ff6cd81d4f"},
    {"0101010101010101", "0800000000000000", "20b9e767b2fb1456"},
    {"0101010101010101", "0400000000000000", "55579380d77138ef"},
    {"0101010101010101", "0200000000000000", "6cc5defaaf04512f"},
    {"0101010101010101", "0100000000000000", "0d9f279ba5d87260"},
    {"0101010101010101", "0080000000000000", "d9031b0271bd5a0a"},
    {"0101010101010101", "0040000000000000", "424250b37c3dd951"},
    {"0101010101010101", "0020000000000000", "b8061b7ecd9a21e5"},
    {"0101010101010101", "0010000000000000", "f15d0f286b65bd28"},
    {"0101010101010101", "0008000000000000", "add0cc8d6e5deba1"},
    {"0101010101010101", "0004000000000000", "e6d5f82752ad63d1"},
    {"0101010101010101", "0002000000000000", "ecbfe3bd3f591a5e"},
    {"0101010101010101", "0001000000000000", "f356834379d165cd"},
    {"0101010101010101", "0000800000000000", "2b9f982f20037fa9"},
    {"0101010101010101", "0000400000000000", "889de068a16f0be6"},
    {"0101010101010101", "0000200000000000", "e19e275d846a1298"},
    {"0101010101010101", "0000100000000000", "329a8ed523d71aec"},
    {"0101010101010101", "0000080000000000", "e7fce22557d23c97"},
    {"0101010101010101", "0000040000000000", "12a9f5817ff2d65d"},
    {"0101010101010101", "0000020000000000", "a484c3ad38dc9c19"},
    {"0101010101010101", "0000010000000000", "fbe00a8a1ef8ad72"},
    {"0101010101010101", "0000008000000000", "750d079407521363"},
    {"0101010101010101", "0000004000000000", "64feed9c724c2faf"},
    {"0101010101010101", "0000002000000000", "f02b263b328e2b60"},
    {"0101010101010101", "0000001000000000", "9d64555a9a10b852"},
    {"0101010101010101", "0000000800000000", "d106ff0bed5255d7"},
    {"0101010101010101", "0000000400000000", "e1652c6b138c64a5"},
    {"0101010101010101", "0000000200000000", "e428581186ec8f46"},
    {"0101010101010101", "0000000100000000", "aeb5f5ede22d1a36"},
    {"0101010101010101", "0000000080000000", "e943d7568aec0c5c"},
    {"0101010101010101", "0000000040000000", "df98c8276f54b04b"},
    {"0101010101010101", "0000000020000000", "b160e4680f6c696f"},
    {"0101010101010101", "0000000010000000", "fa0752b07d9c4ab8"},
    {"0101010101010101", "0000000008000000", "ca3a2b036dbc8502"},
    {"0101010101010101", "0000000004000000", "5e0905517bb59bcf"},
    {"0101010101010101", "0000000002000000", "814eeb3b91d90726"},
    {"0101010101010101", "0000000001000000", "4d49db1532919c9f"},
    {"0101010101010101", "0000000000800000", "25eb5fc3f8cf0621"},
    {"0101010101010101", "0000000000400000", "ab6a20c0620d1c6f"},
    {"0101010101010101", "0000000000200000", "79e90dbc98f92cca"},
    {"0101010101010101", "0000000000100000", "866ecedd8072bb0e"},
    {"0101010101010101", "0000000000080000", "8b54536f2f3e64a8"},
    {"0101010101010101", "0000000000040000", "ea51d3975595b86b"},
    {"0101010101010101", "0000000000020000", "caffc6ac4542de31"},
    {"0101010101010101", "0000000000010000", "8dd45a2ddf90796c"},
    {"0101010101010101", "0000000000008000", "1029d55e880ec2d0"},
    {"0101010101010101", "0000000000004000", "5d86cb23639dbea9"},
    {"0101010101010101", "0000000000002000", "1d1ca853ae7c0c5f"},
    {"0101010101010101", "0000000000001000", "ce332329248f3228"},
    {"0101010101010101", "0000000000000800", "8405d1abe24fb942"},
    {"0101010101010101", "0000000000000400", "e643d78090ca4207"},
    {"0101010101010101", "0000000000000200", "48221b9937748a23"},
    {"0101010101010101", "0000000000000100", "dd7c0bbd61fafd54"},
    {"0101010101010101", "0000000000000080", "2fbc291a570db5c4"},
    {"0101010101010101", "0000000000000040", "e07c30d7e4e26e12"},
    {"0101010101010101", "0000000000000020", "0953e2258e8e90a1"},
    {"0101010101010101", "0000000000000010", "5b711bc4ceebf2ee"},
    {"0101010101010101", "0000000000000008", "cc083f1e6d9e85f6"},
    {"0101010101010101", "0000000000000004", "d2fd8867d50d2dfe"},
    {"0101010101010101", "0000000000000002", "06e7ea22ce92708f"},
    {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
};

// Table A.2: variable key, plaintext 0.
const Kat kVariableKey[] = {
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"2001010101010101", "0000000000000000", "7ad16ffb79c45926"},
    {"1001010101010101", "0000000000000000", "d3746294ca6a6cf3"},
    {"0801010101010101", "0000000000000000", "809f5f873c1fd761"},
    {"0401010101010101", "0000000000000000", "c02faffec989d1fc"},
    {"0201010101010101", "0000000000000000", "4615aa1d33e72f10"},
    {"0180010101010101", "0000000000000000", "2055123350c00858"},
    {"0140010101010101", "0000000000000000", "df3b99d6577397c8"},
    {"0120010101010101", "0000000000000000", "31fe17369b5288c9"},
    {"0110010101010101", "0000000000000000", "dfdd3cc64dae1642"},
    {"0108010101010101", "0000000000000000", "178c83ce2b399d94"},
    {"0104010101010101", "0000000000000000", "50f636324a9b7f80"},
    {"0102010101010101", "0000000000000000", "a8468ee3bc18f06d"},
    {"0101800101010101", "0000000000000000", "a2dc9e92fd3cde92"},
    {"0101400101010101", "0000000000000000", "cac09f797d031287"},
    {"0101200101010101", "0000000000000000", "90ba680b22aeb525"},
    {"0101100101010101", "0000000000000000", "ce7a24f350e280b6"},
    {"0101080101010101", "0000000000000000", "882bff0aa01a0b87"},
    {"0101040101010101", "0000000000000000", "25610288924511c2"},
    {"0101020101010101", "0000000000000000", "c71516c29c75d170"},
    {"0101018001010101", "0000000000000000", "5199c29a52c9f059"},
    {"0101014001010101", "0000000000000000", "c22f0a294a71f29f"},
    {"0101012001010101", "0000000000000000", "ee371483714c02ea"},
    {"0101011001010101", "0000000000000000", "a81fbd448f9e522f"},
    {"0101010801010101", "0000000000000000", "4f644c92e192dfed"},
    {"0101010401010101", "0000000000000000", "1afa9a66a6df92ae"},
    {"0101010201010101", "0000000000000000", "b3c1cc715cb879d8"},
    {"0101010180010101", "0000000000000000", "19d032e64ab0bd8b"},
    {"0101010140010101", "0000000000000000", "3cfaa7a7dc8720dc"},
    {"0101010120010101", "0000000000000000", "b7265f7f447ac6f3"},
    {"0101010110010101", "0000000000000000", "9db73b3c0d163f54"},
    {"0101010108010101", "0000000000000000", "8181b65babf4a975"},
    {"0101010104010101", "0000000000000000", "93c9b64042eaa240"},
    {"0101010102010101", "0000000000000000", "5570530829705592"},
    {"0101010101800101", "0000000000000000", "8638809e878787a0"},
    {"0101010101400101", "0000000000000000", "41b9a79af79ac208"},
    {"0101010101200101", "0000000000000000", "7a9be42f2009a892"},
    {"0101010101100101", "0000000000000000", "29038d56ba6d2745"},
    {"0101010101080101", "0000000000000000", "5495c6abf1e5df51"},
    {"0101010101040101", "0000000000000000", "ae13dbd561488933"},
    {"0101010101020101", "0000000000000000", "024d1ffa8904e389"},
    {"0101010101018001", "0000000000000000", "d1399712f99bf02e"},
    {"0101010101014001", "0000000000000000", "14c1d7c1cffec79e"},
    {"0101010101012001", "0000000000000000", "1de5279dae3bed6f"},
    {"0101010101011001", "0000000000000000", "e941a33f85501303"},
    {"0101010101010801", "0000000000000000", "da99dbbc9a03f379"},
    {"0101010101010401", "0000000000000000", "b7fc92f91d8e92e9"},
    {"0101010101010201", "0000000000000000", "ae8e5caa3ca04e85"},
    {"0101010101010180", "0000000000000000", "9cc62df43b6eed74"},
    {"0101010101010140", "0000000000000000", "d863dbb5c59a91a0"},
    {"0101010101010120", "0000000000000000", "a1ab2190545b91d7"},
    {"0101010101010110", "0000000000000000", "0875041e64c570f7"},
    {"0101010101010108", "0000000000000000", "5a594528bebef1cc"},
    {"0101010101010104", "0000000000000000", "fcdb3291de21f0c0"},
    {"0101010101010102", "0000000000000000", "869efd7f9f265a09"},
};

// Table A.3: permutation operation, plaintext 0.
const Kat kPermutation[] = {
    {"1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
    {"1007103489988020", "0000000000000000", "0c0cc00c83ea48fd"},
    {"10071034c8980120", "0000000000000000", "83bc8ef3a6570183"},
    {"1046103489988020", "0000000000000000", "df725dcad94ea2e9"},
    {"1086911519190101", "0000000000000000", "e652b53b550be8b0"},
    {"1086911519580101", "0000000000000000", "af527120c485cbb0"},
    {"5107b01519580101", "0000000000000000", "0f04ce393db926d5"},
    {"1007b01519190101", "0000000000000000", "c9f00ffc74079067"},
    {"3107915498080101", "0000000000000000", "7cfd82a593252b4e"},
    {"3107919498080101", "0000000000000000", "cb49a2f9e91363e3"},
    {"10079115b9080140", "0000000000000000", "00b588be70d23f56"},
    {"3107911598080140", "0000000000000000", "406a9a6ab43399ae"},
    {"1007d01589980101", "0000000000000000", "6cb773611dca9ada"},
    {"9107911589980101", "0000000000000000", "67fd21c17dbb5d70"},
    {"9107d01589190101", "0000000000000000", "9592cb4110430787"},
    {"1007d01598980120", "0000000000000000", "a6b7ff68a318ddd3"},
    {"1007940498190101", "0000000000000000", "4d102196c914ca16"},
    {"0107910491190401", "0000000000000000", "2dfa9f4573594965"},
    {"0107910491190101", "0000000000000000", "b46604816c0e0774"},
    {"0107940491190401", "0000000000000000", "6e7e6221a4f34e87"},
    {"19079210981a0101", "0000000000000000", "aa85e74643233199"},
    {"1007911998190801", "0000000000000000", "2e5a19db4d1962d6"},
    {"10079119981a0801", "0000000000000000", "23a866a809d30894"},
    {"1007921098190101", "0000000000000000", "d812d961f017d320"},
    {"100791159819010b", "0000000000000000", "055605816e58608f"},
    {"1004801598190101", "0000000000000000", "abd88e8b1b7716f1"},
    {"1004801598190102", "0000000000000000", "537ac95be69da1e1"},
    {"1004801598190108", "0000000000000000", "aed0f6ae3c25cdd8"},
    {"1002911598100104", "0000000000000000", "b3e35a5ee53e7b8d"},
    {"1002911598190104", "0000000000000000", "61c79c71921a2ef8"},
    {"1002911598100201", "0000000000000000", "e2f5728f0995013c"},
    {"1002911698100101", "0000000000000000", "1aeac39a61f0a464"},
};

// Table A.4: substitution tables.
const Kat kSubstitution[] = {
    {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
    {"0131d9619dc1376e", "5cd54ca83def57da", "7a389d10354bd271"},
    {"07a1133e4a0b2686", "0248d43806f67172", "868ebb51cab4599a"},
    {"3849674c2602319e", "51454b582ddf440a", "7178876e01f19b2a"},
    {"04b915ba43feb5b6", "42fd443059577fa2", "af37fb421f8c4095"},
    {"0113b970fd34f2ce", "059b5e0851cf143a", "86a560f10ec6d85b"},
    {"0170f175468fb5e6", "0756d8e0774761d2", "0cd3da020021dc09"},
    {"43297fad38e373fe", "762514b829bf486a", "ea676b2cb7db2b7a"},
    {"07a7137045da2a16", "3bdd119049372802", "dfd64a815caf1a0f"},
    {"04689104c2fd3b2f", "26955f6835af609a", "5c513c9c4886c088"},
    {"37d06bb516cb7546", "164d5e404f275232", "0a2aeeae3ff4ab77"},
    {"1f08260d1ac2465e", "6b056e18759f5cca", "ef1bf03e5dfa575a"},
    {"584023641aba6176", "004bd6ef09176062", "88bf0db6d70dee56"},
    {"025816164629b007", "480d39006ee762f2", "a1f9915541020b56"},
    {"49793ebc79b3258f", "437540c8698f3cfa", "6fbf1cafcffd0556"},
    {"4fb05e1515ab73a7", "072d43a077075292", "2f22e49bab7ca1ac"},
    {"49e95d6d4ca229bf", "02fe55778117f12a", "5a6b612cc26cce4a"},
    {"018310dc409b26d6", "1d9d5c5018f728c2", "5f4c038ed12b2e41"},
    {"1c587f1c13924fef", "305532286d6f295a", "63fac0d034d9f793"},
    // FIPS 46 worked example and a key that maps a repeated block to zero.
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
};

// For each row, runs four checks: single-key encrypt and decrypt, then the same two with the key
// tripled. All run in ECB mode. The comparison is on hex strings, so the table text must be
// written in the same letter case that toHex produces.
void checkKats(const Kat* table, std::size_t n, const char* name) {
    for (std::size_t i = 0; i < n; ++i) {
        // Labels each failure with table, row index and key, for example "permutation #3 key
        // 1046103489988020".
        SCOPED_TRACE(std::string(name) + " #" + std::to_string(i) + " key " + table[i].key);
        const Bytes key = fromHex(table[i].key);
        const Bytes plain = fromHex(table[i].plain);
        const Bytes cipher = fromHex(table[i].cipher);
        EXPECT_EQ(toHex(ospaDes(key, false, nullptr, plain)), table[i].cipher);
        // Decryption is checked from the table's cipher text, not from the encrypt call's output.
        // A wrong encryption therefore cannot hide a matching wrong decryption.
        EXPECT_EQ(toHex(ospaDes(key, true, nullptr, cipher)), table[i].plain);
        // Three equal keys are single DES.
        EXPECT_EQ(toHex(ospaDes(times3(key), false, nullptr, plain)), table[i].cipher);
        EXPECT_EQ(toHex(ospaDes(times3(key), true, nullptr, cipher)), table[i].plain);
    }
}

// Covers 64 variable-plaintext, 56 variable-key, 32 permutation and 21 substitution rows. That is
// 173 rows, each checked four ways.
TEST(DesKnownAnswers, NistTablesBothDirectionsSingleAndTripleKey) {
    checkKats(kVariablePlaintext, std::size(kVariablePlaintext), "variable plaintext");
    checkKats(kVariableKey, std::size(kVariableKey), "variable key");
    checkKats(kPermutation, std::size(kPermutation), "permutation");
    checkKats(kSubstitution, std::size(kSubstitution), "substitution");
}

TEST(DesKnownAnswers, VariableCiphertextAndInversePermutation) {
    // Encrypting a Table A.1 cipher text with the same key gives the plaintext back (the
    // key 0101... is weak), the inverse-permutation test of SP 800-17.
    const Bytes key = fromHex("0101010101010101");
    // With a weak key, encryption and decryption are the same function. So both directions can be
    // checked against the swapped pair from the same row.
    for (const Kat& k : kVariablePlaintext) {
        SCOPED_TRACE(k.plain);
        EXPECT_EQ(toHex(ospaDes(key, false, nullptr, fromHex(k.cipher))), k.plain);
        // Decrypting the plaintext must therefore yield the row's cipher text.
        EXPECT_EQ(toHex(ospaDes(key, true, nullptr, fromHex(k.plain))), k.cipher);
    }
}

// The 24 ASCII characters make exactly three blocks, so no padding is involved.
TEST(DesKnownAnswers, Fips81EcbAndCbcExample) {
    const Bytes key = fromHex("0123456789abcdef");
    const std::string text = "Now is the time for all ";
    const Bytes plain(text.begin(), text.end());
    const std::string ecb = "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53";
    const std::string cbc = "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6";

    EXPECT_EQ(toHex(ospaDes(key, false, nullptr, plain)), ecb);
    // Compared as Bytes rather than hex because the expected plaintext is the raw text.
    EXPECT_EQ(ospaDes(key, true, nullptr, fromHex(ecb)), plain);

    Bytes iv = fromHex("1234567890abcdef");
    // CBC encryption of the same three blocks, starting from the chaining value below.
    EXPECT_EQ(toHex(ospaDes(key, false, &iv, plain)), cbc);
    // The 16 hex digits expected here are the last 8 octets of the cbc string.
    EXPECT_EQ(toHex(iv), "683788499a7c05f6") << "the chaining value is the last cipher block";
    // The previous call overwrote iv with the final chaining value, so it is reset before
    // decrypting.
    iv = fromHex("1234567890abcdef");
    EXPECT_EQ(ospaDes(key, true, &iv, fromHex(cbc)), plain);
    // After CBC decryption the chaining value is again the last cipher block, which here is the
    // last input block.
    EXPECT_EQ(toHex(iv), "683788499a7c05f6");
}

// The 24-octet key is read as three separate 8-octet keys.
TEST(DesKnownAnswers, TripleDesSp80067AndMmtExamples) {
    // SP 800-67 example: three keys, ECB.
    const Bytes keys = fromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const std::string text = "The qufck brown fox jump";
    const Bytes plain(text.begin(), text.end());
    const std::string cipher = "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900";
    // ECB over three blocks, checked in both directions.
    EXPECT_EQ(toHex(ospaDes(keys, false, nullptr, plain)), cipher);
    EXPECT_EQ(ospaDes(keys, true, nullptr, fromHex(cipher)), plain);

    // CAVP TDES multi-block message tests, CBC with three keys.
    struct Cbc {
        // Hex text for one CBC case. The first case is one block and the second is two, so the
        // second also checks chaining between blocks.
        const char *key, *iv, *plain, *cipher;
    } cases[] = {
        {"627f460e08104a1043cd265d5840eaf1313edf97df2a8a8c", "8e29f75ea77e5475", "326a494cd33fe756",
         "b22b8d66de970692"},
        {"37ae5ebf46dff2dc0754b94f31cbb3855e7fd36dc870bfae", "3d1de3cc132e3b65",
         "84401f78fe6c10876d8ea23094ea5309", "7b1f7c7e3b1c948ebd04a75ffba7d2f5"},
    };
    for (const Cbc& c : cases) {
        SCOPED_TRACE(c.key);
        Bytes iv = fromHex(c.iv);
        EXPECT_EQ(toHex(ospaDes(fromHex(c.key), false, &iv, fromHex(c.plain))), c.cipher);
        // The encrypt call advanced iv, so it is reset before the decrypt check.
        iv = fromHex(c.iv);
        EXPECT_EQ(toHex(ospaDes(fromHex(c.key), true, &iv, fromHex(c.cipher))), c.plain);
    }
}

TEST(DesOracle, MatchesLibcryptoOnRandomKeysIvsAndData) {
    const LibCrypto& ssl = LibCrypto::get();
    // ASSERT ends the test at once if the library could not be loaded, because every later
    // comparison needs it.
    ASSERT_TRUE(ssl.ok()) << "libcrypto.so.3 (package libssl3) could not be loaded";
    // A fixed seed makes every run draw the same keys, data and chaining values.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        // Cycles through 1, 2 and 3 keys: rounds 0, 1, 2 give 8, 16 and 24 key octets.
        const int nkeys = 1 + round % 3;
        const Bytes keys = randomBytes(rng, 8 * nkeys);
        // rng() % 12 is 0 to 11, so data runs from 1 to 12 blocks (8 to 96 octets).
        const Bytes data = randomBytes(rng, 8 * (1 + rng() % 12));
        // Direction changes every 3 rounds and mode every 6. Rounds 0-2 are ECB encrypt, 3-5 ECB
        // decrypt, 6-8 CBC encrypt and 9-11 CBC decrypt. The 300 rounds are 25 full cycles of all
        // 12 combinations.
        const bool decrypt = (round / 3) % 2 == 1;
        const bool cbc = (round / 6) % 2 == 1;
        SCOPED_TRACE("keys " + toHex(keys) + (decrypt ? " decrypt" : " encrypt") +
                     (cbc ? " cbc" : " ecb"));
        // Drawn in every round, ECB included, so the number of rng draws per round does not depend
        // on the mode.
        Bytes ivOurs = randomBytes(rng, 8);
        // A separate copy, so each side starts from the same chaining value and updates only its
        // own.
        Bytes ivTheirs = ivOurs;
        const Bytes ours = ospaDes(keys, decrypt, cbc ? &ivOurs : nullptr, data);
        const Bytes theirs =
            ssl.des(keys.data(), nkeys, decrypt, cbc ? ivTheirs.data() : nullptr, data);
        // ASSERT stops at the first mismatch, and the trace above names the keys, direction and
        // mode.
        ASSERT_EQ(toHex(ours), toHex(theirs));
        if (cbc) {
            // Only in CBC mode are the final chaining values meaningful, so only then are they
            // compared.
            ASSERT_EQ(toHex(ivOurs), toHex(ivTheirs));
        }
    }
}

TEST(DesOracle, StoredPasswordEncryptedElsewhereDecryptsAsTheStorageDoes) {
    // A password encrypted with standard DES by another program (here libcrypto), padded with
    // zeros to whole blocks; the storage decrypts with an 8-octet key, ECB, length rounded up.
    const LibCrypto& ssl = LibCrypto::get();
    ASSERT_TRUE(ssl.ok());
    const Bytes key = fromHex("5ec1e7f00dcafe21");
    const std::string password = "s3cret-dialup!";
    Bytes padded(password.begin(), password.end());
    // The 14-character password is zero-padded to 16 octets, two whole blocks.
    padded.resize(16, 0);
    // One key, no iv: single DES in ECB mode, as the storage expects.
    const Bytes stored = ssl.des(key.data(), 1, false, nullptr, padded);

    // A raw pointer is used instead of Handle so the test can check that disposing sets it back to
    // null.
    void* handle = nullptr;
    // Any non-negative result is accepted here as success.
    ASSERT_GE(Ospa_desKey(&handle, nullptr, 0, key.data(), 8), 0);
    Bytes out(16);
    // Decrypts with flag 1, no chaining value, over the full rounded-up length of 16.
    EXPECT_EQ(Ospa_des(handle, 1, nullptr, stored.data(), out.data(), 16), 8);
    Ospa_dispose(&handle);
    EXPECT_EQ(handle, nullptr);
    // Read as a C string. The first padding zero, at offset 14, ends it, so it must equal the
    // password exactly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), password);
}

TEST(DesModes, InPlaceCbcAgreesWithOutOfPlaceBothWays) {
    std::mt19937 rng(7);
    for (int nkeys = 1; nkeys <= 3; ++nkeys) {
        const Bytes keys = randomBytes(rng, 8 * nkeys);
        const Bytes plain = randomBytes(rng, 64);
        const Bytes iv0 = randomBytes(rng, 8);
        // One key object serves both directions and all calls for this key count.
        Handle k;
        ASSERT_EQ(Ospa_desKey(&k.p, nullptr, 0, keys.data(), unsigned(keys.size())), 0);
        for (int decrypt = 0; decrypt <= 1; ++decrypt) {
            // Both runs start from the same chaining value, so any difference comes from aliasing
            // alone.
            Bytes ivA = iv0, ivB = iv0;
            Bytes separate(plain.size());
            ASSERT_EQ(Ospa_des(k.p, decrypt, ivA.data(), plain.data(), separate.data(), 64), 8);
            Bytes inPlace = plain;
            // Input and output are the same buffer. In CBC decryption each input block is the next
            // chaining value, so it must be kept before the output overwrites it. Equal results
            // show that order is kept.
            ASSERT_EQ(Ospa_des(k.p, decrypt, ivB.data(), inPlace.data(), inPlace.data(), 64), 8);
            EXPECT_EQ(toHex(inPlace), toHex(separate)) << nkeys << " keys, decrypt " << decrypt;
            // The final chaining values must match as well.
            EXPECT_EQ(toHex(ivA), toHex(ivB));
        }
    }
}

TEST(DesModes, CbcChainContinuesAcrossCallsAndWithoutOutput) {
    std::mt19937 rng(11);
    // 16 key octets select the two-key form.
    const Bytes key = randomBytes(rng, 16);
    const Bytes plain = randomBytes(rng, 16);
    const Bytes iv0 = randomBytes(rng, 8);
    Handle k;
    ASSERT_EQ(Ospa_desKey(&k.p, nullptr, 0, key.data(), 16), 0);

    Bytes ivOne = iv0, whole(16);
    // Reference: both blocks in a single call.
    ASSERT_EQ(Ospa_des(k.p, 0, ivOne.data(), plain.data(), whole.data(), 16), 8);

    Bytes ivTwo = iv0, pieces(16);
    // The same two blocks in two calls sharing ivTwo. The second call starts from the chaining
    // value the first one left.
    ASSERT_EQ(Ospa_des(k.p, 0, ivTwo.data(), plain.data(), pieces.data(), 8), 8);
    ASSERT_EQ(Ospa_des(k.p, 0, ivTwo.data(), plain.data() + 8, pieces.data() + 8, 8), 8);
    EXPECT_EQ(toHex(whole), toHex(pieces));
    EXPECT_EQ(toHex(ivOne), toHex(ivTwo));

    // No output buffer: only the chaining value advances (a CBC-MAC).
    Bytes ivMac = iv0;
    ASSERT_EQ(Ospa_des(k.p, 0, ivMac.data(), plain.data(), nullptr, 16), 8);
    // The final chaining value equals the last cipher block of the full encryption, held in ivOne.
    EXPECT_EQ(toHex(ivMac), toHex(ivOne));

    // Length 0 processes nothing and keeps the chaining value.
    Bytes ivZero = iv0;
    EXPECT_EQ(Ospa_des(k.p, 0, ivZero.data(), plain.data(), whole.data(), 0), 8);
    // The chaining value is untouched when no block is processed.
    EXPECT_EQ(toHex(ivZero), toHex(iv0));
}

TEST(DesModes, TwoKeyEqualsThreeKeyWithFirstKeyRepeated) {
    std::mt19937 rng(3);
    // A two-key key K1||K2, compared below with K1||K2||K1.
    const Bytes two = randomBytes(rng, 16);
    Bytes three = two;
    // Appends the first 8 octets, making the third key equal to the first.
    three.insert(three.end(), two.begin(), two.begin() + 8);
    // 40 octets is five blocks.
    const Bytes data = randomBytes(rng, 40);
    for (int decrypt = 0; decrypt <= 1; ++decrypt) {
        // Both runs start from the same fixed chaining value.
        Bytes iv2 = fromHex("0011223344556677"), iv3 = iv2;
        EXPECT_EQ(toHex(ospaDes(two, decrypt, &iv2, data)),
                  toHex(ospaDes(three, decrypt, &iv3, data)));
        // The same equality is checked in ECB mode.
        EXPECT_EQ(toHex(ospaDes(two, decrypt, nullptr, data)),
                  toHex(ospaDes(three, decrypt, nullptr, data)));
    }
}

TEST(DesArguments, KeyLengthsAndBadCallsGiveMinus4WithNothingChanged) {
    // The hex text gives 28 octets, enough for every accepted length below.
    const Bytes key = fromHex("0123456789abcdeffedcba98765432100123456789abcdef00112233");
    // Only 8, 16 and 24 are accepted. Every other length, including 0, returns -4.
    for (unsigned length : {0u, 7u, 12u, 32u}) {
        void* h = nullptr;
        EXPECT_EQ(Ospa_desKey(&h, nullptr, 0, key.data(), length), -4) << length;
        // A rejected build leaves the handle pointer null.
        EXPECT_EQ(h, nullptr);
    }
    for (unsigned length : {8u, 16u, 24u}) {
        Handle h;
        EXPECT_EQ(Ospa_desKey(&h.p, nullptr, 0, key.data(), length), 0) << length;
        // The object's first 32-bit word is the key count: 8, 16 and 24 octets give 1, 2 and 3.
        EXPECT_EQ(static_cast<const std::uint32_t*>(h.p)[0], length / 8);
        // The capacity is one count word plus 32 subkey words per key, times 4 octets. For
        // example, 24 octets gives (96 + 1) * 4 = 388, and 8 octets gives 132.
        EXPECT_EQ(ospa::headerOf(h.p)->capacity, (32 * length / 8 + 1) * 4);
    }
    // A null handle address is rejected.
    EXPECT_EQ(Ospa_desKey(nullptr, nullptr, 0, key.data(), 8), -4);

    Handle k;
    ASSERT_EQ(Ospa_desKey(&k.p, nullptr, 0, key.data(), 8), 0);
    Bytes in(16, 0xab), out(16, 0x5a), iv(8, 0x11);
    // 12 is not a multiple of 8, so the call fails.
    EXPECT_EQ(Ospa_des(k.p, 0, iv.data(), in.data(), out.data(), 12), -4);
    // A failed call must leave both the output and the chaining value exactly as they were.
    EXPECT_EQ(out, Bytes(16, 0x5a));
    EXPECT_EQ(iv, Bytes(8, 0x11));
    // A null key object and a null input are each rejected with -4.
    EXPECT_EQ(Ospa_des(nullptr, 0, nullptr, in.data(), out.data(), 8), -4);
    EXPECT_EQ(Ospa_des(k.p, 0, nullptr, nullptr, out.data(), 8), -4);

    // A key object of another type.
    Handle other;
    // A 400-octet object whose type is not a DES key.
    ASSERT_NE(Ospa_new(&other.p, nullptr, Ospa_T_SHA, 400), nullptr);
    std::memset(other.p, 0, 400);
    // The object is made to look like a one-key DES object: zeroed, with a count word of 1. The
    // rejection that follows therefore comes from the object's type, not from its contents.
    static_cast<std::uint32_t*>(other.p)[0] = 1;
    EXPECT_EQ(Ospa_des(other.p, 0, nullptr, in.data(), out.data(), 8), -4);
    // The output is still untouched after the rejected call.
    EXPECT_EQ(out, Bytes(16, 0x5a));
}

TEST(DesKeyObject, RebuildingReusesTheBlockOnlyWhenUnshared) {
    const Bytes k1 = fromHex("133457799bbcdff1"), k2 = fromHex("0e329232ea6d0d73");
    void* h = nullptr;
    // Starts with a two-key object, whose block (260 octets) is larger than a one-key object needs
    // (132).
    ASSERT_EQ(Ospa_desKey(&h, nullptr, 0, fromHex("0123456789abcdef23456789abcdef01").data(), 16),
              0);
    // The address is kept to check whether the rebuild reuses the block.
    void* first = h;
    ASSERT_EQ(Ospa_desKey(&h, nullptr, 0, k1.data(), 8), 0);
    EXPECT_EQ(h, first) << "a smaller key fits the unshared block";
    Bytes out(8);
    // The rebuilt object must encrypt with the new key, checked against the FIPS 46 row.
    ASSERT_EQ(Ospa_des(h, 0, nullptr, fromHex("0123456789abcdef").data(), out.data(), 8), 8);
    EXPECT_EQ(toHex(out), "85e813540f0ab405");

    // Shared: the other holder keeps the old key.
    void* other = h;
    // After linking, the object has a second holder, so it counts as shared.
    ASSERT_EQ(Ospa_link(h), 0);
    // Rebuilding a shared object gives h a new block and leaves other on the old one.
    ASSERT_EQ(Ospa_desKey(&h, nullptr, 0, k2.data(), 8), 0);
    EXPECT_NE(h, other);
    ASSERT_EQ(Ospa_des(other, 0, nullptr, fromHex("0123456789abcdef").data(), out.data(), 8), 8);
    EXPECT_EQ(toHex(out), "85e813540f0ab405");
    // The second key maps the repeated block to all zeros, proving h now holds k2.
    ASSERT_EQ(Ospa_des(h, 0, nullptr, fromHex("8787878787878787").data(), out.data(), 8), 8);
    EXPECT_EQ(toHex(out), "0000000000000000");
    // Each holder disposes once, and each call clears its own pointer.
    Ospa_dispose(&other);
    Ospa_dispose(&h);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(h, nullptr);
}

TEST(DesKeyObject, SubkeyWordsUseOnlyTheSixBitGroupFields) {
    // Each subkey word holds four 6-bit groups in bits 29-24, 21-16, 13-8, 5-0; parity bits of
    // the key are ignored.
    const Bytes key = fromHex("133457799bbcdff1");
    Bytes flipped = key;
    // Flips the low bit of every octet, which is the parity bit, so the subkeys must not change.
    for (auto& b : flipped) b ^= 1;
    Handle a, b;
    ASSERT_EQ(Ospa_desKey(&a.p, nullptr, 0, key.data(), 8), 0);
    ASSERT_EQ(Ospa_desKey(&b.p, nullptr, 0, flipped.data(), 8), 0);
    const auto* wa = static_cast<const std::uint32_t*>(a.p);
    const auto* wb = static_cast<const std::uint32_t*>(b.p);
    // Words 1 to 32 are the one key's subkeys, two words per round key.
    for (int i = 1; i <= 32; ++i) {
        // The top two bits of every octet of a subkey word must be clear.
        EXPECT_EQ(wa[i] & ~0x3f3f3f3fu, 0u) << i;
        EXPECT_EQ(wa[i], wb[i]) << i;
    }
    // FIPS 46 worked example: K1 = 000110 110000 001011 101111 111111 000111 000001 110010.
    EXPECT_EQ(wa[1], (0x06u << 24) | (0x0bu << 16) | (0x3fu << 8) | 0x01u);
    // The second word holds the even-numbered groups 2, 4, 6 and 8.
    EXPECT_EQ(wa[2], (0x30u << 24) | (0x2fu << 16) | (0x07u << 8) | 0x32u);
}

}  // namespace
