// SHA-256 against the FIPS 180-4 examples, and against Python's hashlib at
// every length around the padding boundaries and for split updates.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "core/capabilities/sha256.h"

namespace py = pybind11;
using vorn::sha256_hex_of_string;

TEST(Sha256, StandardExamples) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha256_hex_of_string(c.message), c.digest) << c.message.size();
}

TEST(Sha256, AgreesWithHashlibAcrossBlockBoundariesAndSplitUpdates) {
    py::module_ hashlib = py::module_::import("hashlib");
    std::string message;
    for (int n = 0; n <= 200; ++n) {
        const std::string expected = py::cast<std::string>(hashlib.attr("sha256")(py::bytes(message)).attr("hexdigest")());
        ASSERT_EQ(sha256_hex_of_string(message), expected) << "length " << n;
        // The same bytes fed in two uneven pieces give the same digest.
        vorn::Sha256 split;
        split.update(message.substr(0, n / 3));
        split.update(message.substr(n / 3));
        ASSERT_EQ(vorn::sha256_digest_hex(split.finish()), expected) << "split length " << n;
        message.push_back(static_cast<char>((n * 37 + 11) & 0xff));  // also bytes above 0x7f and zero
    }
}
