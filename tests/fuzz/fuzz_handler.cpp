// Request handling over two scripted certificate sources whose behaviour is
// part of the input, so hostile sources meet hostile requests.
//
// Input: [flags] [sign] [n] [n bytes of source text] [request message]
//   flags bit 0: the OS source lists the RSA leaf and the CA certificate
//         bit 1: the PKCS#11 source lists the RSA leaf and the EC leaf
//         bit 2: the OS source also lists the source text as a certificate
//         bit 3: both sources warn, and a token is listed, with the source text
//         bit 4: keys need a PIN; bit 5: the source text is the provider
//   sign  low nibble the OS source, high nibble the PKCS#11 source:
//         0 signs, 1 gives an empty signature, 2 throws std::bad_alloc,
//         3 throws std::runtime_error, 4..13 fails with error kind 0..9,
//         14..15 signs, with the fixed certificates' keys, so those
//         signatures pass the agent's check; a certificate made of the
//         source text has no key and gets empty ones.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "fake_source.hpp"
#include "fuzz_check.hpp"
#include "handler.hpp"
#include "test_certs.hpp"
#include "tolvex/core/base64.hpp"
#include "tolvex/core/key_storage.hpp"

namespace {

using namespace tolvex;

// Fixed certificates, so a thumbprint in a seed stays valid, with their
// private keys, so what the sources sign verifies. The RSA leaf (1024 bits,
// to keep signing cheap) carries person fields, the EC leaf company fields
// (GeneralizedTime notAfter), the third is their CA, which issued both.
constexpr std::string_view kRsaLeaf =
    "MIIChTCCAiygAwIBAgIFAQIDBAUwCgYIKoZIzj0EAwIwJTELMAkGA1UEBhMCQlIxFjAUBgNVBAMMDUFDIFJhaXog"
    "VGVzdGUwHhcNMjYxMjA5MDYwOTM2WhcNMjkwOTA0MDYwOTM2WjBaMQswCQYDVQQGEwJCUjETMBEGA1UECgwKSUNQ"
    "LUJyYXNpbDERMA8GA1UECwwIQUMgVGVzdGUxIzAhBgNVBAMMGk1BUklBIERBIFNJTFZBOjEyMzQ1Njc4OTA5MIGf"
    "MA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDR8QN1gQT4AoVC2n+PdClIMnJBd1KawzlYQaScTK4iA0kUu7e2GI2G"
    "ZeMnwq4BJxvrouE3HCJiqWauI76iGNls4AqV4edqxv/pYGqxy71w7baE5cq/TGnN9n1ekZnoewWCaU06lNQWswqK"
    "PCp4BB78F/BF2OLU3zSsPwk14d+cDwIDAQABo4HMMIHJMA4GA1UdDwEB/wQEAwIF4DB3BgNVHREEcDBuoD0GBWBM"
    "AQMBoDQMMjE1MDMxOTgwMTIzNDU2Nzg5MDkwMDAwMDAwMDAwMDAwMDAwMDAxMjM0NTY3OFNTUFNQoBcGBWBMAQMG"
    "oA4MDDAwMDAwMDAwMDAwMIEUbWFyaWFAZXhhbXBsZS5jb20uYnIwHQYDVR0OBBYEFGG0gvF3Pgk1MA9nEwCCo+/G"
    "KzQ9MB8GA1UdIwQYMBaAFK+RCC7cg8Y/1I8C2HuHUnaYOmHrMAoGCCqGSM49BAMCA0cAMEQCICNNH+QoKgP+/Esv"
    "QN9dPrLhvchvNJWmJ3qUR7DpQO7PAiAV3BsriVxn3DGFLU7Lw8qqHXcuIuBx433zFozqRYR+OQ==";
constexpr std::string_view kRsaLeafKey = R"(-----BEGIN PRIVATE KEY-----
MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBANHxA3WBBPgChULa
f490KUgyckF3UprDOVhBpJxMriIDSRS7t7YYjYZl4yfCrgEnG+ui4TccImKpZq4j
vqIY2WzgCpXh52rG/+lgarHLvXDttoTlyr9Mac32fV6Rmeh7BYJpTTqU1BazCoo8
KngEHvwX8EXY4tTfNKw/CTXh35wPAgMBAAECgYByxyey+ES1KvucX0TaMxHWzO22
aPwabJ1PaSQL58hUBCPSWAbKYYYOcmnMdR0YuD8FhtlGffU2p5Lhpd01VgyYAivq
sxJxsicpi1cQ0+kzobPt7RKJ9EkM7BCX7lwIoo4tBmx+XjYx5WKk5RPB0lzABZV5
Nz3pwb9nDz5MRkMkgQJBAOoIrJJfeclQZEQ8pcUbTfCS82Yg5APjFaJXkNYxZYkM
iQmF9NSZDHpr4OLx7MryOhbOJL390dGydNXXsQB7i68CQQDlpXNmNwNn917o/WOs
BarvQKLh0O57lyiqluvDH/vyOVaCl3Bt4AOFtXdD3g4Waw7lGbxM5oT9z26meOZK
ES2hAkEAum26esdPjoxZsvnU25UKmy+UcLCWsnn8y9uRZu7mgSvZJhrtk0Vv6T1y
YZZyGKCooW4JWseMkszjwU0WlNnVxQJAPCE+Ph1Zfvd+mnL+jiRNxaee/pG+YA4M
T96EjOrrBVmOFVOh1KM7SN9jAxo5hhUyKTq720bgu7R8vIobgnlNAQJAbNI6EyaZ
75/K8K6x2XPKsDW74lQRU6o3d7cFInTJieCyPJeLFV8mIuKadkCXjhxJMhU/C+8p
5a8g0z0+Cw59GQ==
-----END PRIVATE KEY-----
)";
constexpr std::string_view kEcLeaf =
    "MIICVzCCAfygAwIBAgIBBzAKBggqhkjOPQQDAjAlMQswCQYDVQQGEwJCUjEWMBQGA1UEAwwNQUMgUmFpeiBUZXN0"
    "ZTAgFw0yNjEyMDkwNjEyMDJaGA8yMDU3MDEyMDA2MTIwMlowUDELMAkGA1UEBhMCQlIxEzARBgNVBAoMCklDUC1C"
    "cmFzaWwxLDAqBgNVBAMMI0VNUFJFU0EgRVhFTVBMTyBMVERBOjExMjIyMzMzMDAwMTgxMFkwEwYHKoZIzj0CAQYI"
    "KoZIzj0DAQcDQgAEpV8gQZ6r+W0t+tgW15uKOT4vdO+A7Y6byS1EJsL2LGFnHI/TY0weI8G/VAQ2WtwU+rzpKOME"
    "dYJCL6fUu6ZhoaOB7zCB7DAOBgNVHQ8BAf8EBAMCB4AwgZkGA1UdEQSBkTCBjqA7BgVgTAEDBKAyDDAwMTAxMTk3"
    "MDEyMzQ1Njc4OTA5MDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDCgGwYFYEwBAwKgEgwQSk9BTyBSRVNQT05T"
    "QVZFTKAZBgVgTAEDA6AQDA4xMTIyMjMzMzAwMDE4MaAXBgVgTAEDB6AODAwwMDAwMDAwMDAwMDAwHQYDVR0OBBYE"
    "FE6fap9yztQnYqQOnZDot7c1dBIvMB8GA1UdIwQYMBaAFK+RCC7cg8Y/1I8C2HuHUnaYOmHrMAoGCCqGSM49BAMC"
    "A0kAMEYCIQC0LnVbKus/alnJ52jFvJYjE6mXEed3WipEDH6cdivzpgIhANOXPACwm0xbSwt8xrSNL+mwdLyOpFlO"
    "sckxs4A8JcY9";
constexpr std::string_view kEcLeafKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgum10vAx1yqO2qH50
pXE+vcapoW6MzpsMiSYI6/ZZsROhRANCAASlXyBBnqv5bS362BbXm4o5Pi9074Dt
jpvJLUQmwvYsYWccj9NjTB4jwb9UBDZa3BT6vOko4wR1gkIvp9S7pmGh
-----END PRIVATE KEY-----
)";
constexpr std::string_view kCa =
    "MIIBfDCCASGgAwIBAgIBATAKBggqhkjOPQQDAjAlMQswCQYDVQQGEwJCUjEWMBQGA1UEAwwNQUMgUmFpeiBUZXN0"
    "ZTAeFw0yNjEyMDkwNjA5MzZaFw0zNjEyMDYwNjA5MzZaMCUxCzAJBgNVBAYTAkJSMRYwFAYDVQQDDA1BQyBSYWl6"
    "IFRlc3RlMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEsTEYFBcLBZ7eW9QImcI0hN4Y9Hg6ZCltMKOnj8ARYV/f"
    "zw1b0XI5mGpxDlDjvoLcdSUKKcrvfiSVHZy2zB/rg6NCMEAwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMC"
    "AQYwHQYDVR0OBBYEFK+RCC7cg8Y/1I8C2HuHUnaYOmHrMAoGCCqGSM49BAMCA0kAMEYCIQDskBEOMzvPVQQc5tdf"
    "Gkg6UtjwAoOuanuq9k14YLkrywIhAOTqY05HjKWyzp6849FgISWTaSKB564GEIF4z3SHNTJp";
constexpr std::string_view kCaKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgEIr7l1VB3RV7cj2u
VvDAB0SJ00vhluSyERl34r+cifuhRANCAASxMRgUFwsFnt5b1AiZwjSE3hj0eDpk
KW0wo6ePwBFhX9/PDVvRcjmYanEOUOO+gtx1JQopyu9+JJUdnLbMH+uD
-----END PRIVATE KEY-----
)";

struct Certs {
    core::Bytes rsa = *core::base64_decode(kRsaLeaf);
    core::Bytes ec = *core::base64_decode(kEcLeaf);
    core::Bytes ca = *core::base64_decode(kCa);
    Certs() {
        testing::add_key_of(rsa, std::string(kRsaLeafKey));
        testing::add_key_of(ec, std::string(kEcLeafKey));
        testing::add_key_of(ca, std::string(kCaKey));
    }
};

const Certs& certs() {
    static const Certs c;
    return c;
}

testing::FakeSource::SignFn sign_behaviour(unsigned script, std::string text) {
    return [script, text = std::move(text)](
               const testing::SignCall& call) -> core::Result<std::vector<core::Bytes>> {
        if (script == 0 || script >= 14) {
            std::vector<core::Bytes> signatures;
            for (const core::Bytes& digest : call.digests)
                signatures.push_back(testing::sign_with_key_of(call.der, digest, call.alg));
            return signatures;
        }
        if (script == 1)
            return std::vector<core::Bytes>(call.digests.size());
        if (script == 2)
            throw std::bad_alloc();
        if (script == 3)
            throw std::runtime_error(text);
        return std::unexpected(core::AgentError(static_cast<core::ErrorKind>(script - 4), text));
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The handler logs every request; here nothing may be printed per input.
    auto quiet =
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::set_default_logger(quiet);
    certs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const unsigned flags = data[0];
    const unsigned sign = data[1];
    const std::size_t n = std::min<std::size_t>(data[2], size - 3);
    const std::string text(reinterpret_cast<const char*>(data + 3), n);
    const std::string message(reinterpret_cast<const char*>(data + 3 + n), size - 3 - n);

    const bool pin = flags & 0x10;
    const std::optional<std::string> provider =
        flags & 0x20 ? std::optional<std::string>(text) : std::nullopt;
    auto os = std::make_unique<testing::FakeSource>(core::SourceKind::Os);
    auto p11 = std::make_unique<testing::FakeSource>(core::SourceKind::Pkcs11);
    if (flags & 0x01) {
        os->add(certs().rsa, "MY", pin, provider, core::KeyStorage::Unknown);
        os->add(certs().ca);
    }
    if (flags & 0x02) {
        p11->add(certs().rsa, text, pin, provider, core::KeyStorage::Token);
        p11->add(certs().ec, text, pin, provider, core::KeyStorage::Token);
    }
    if (flags & 0x04)
        os->add(core::Bytes(text.begin(), text.end()), text);
    if (flags & 0x08) {
        os->listing.warnings.push_back({text, text});
        p11->listing.warnings.push_back({"Pkcs11", text});
        p11->tokens.tokens.push_back({text, 0xFFFFFFFFFFFFFFFFull, text, text, text, text});
        p11->tokens.warnings.push_back({text, text});
    }
    os->on_sign = sign_behaviour(sign & 0x0F, text);
    p11->on_sign = sign_behaviour(sign >> 4, text);

    agent::HandlerContext context;
    context.sources.push_back(std::move(os));
    context.sources.push_back(std::move(p11));

    const std::string response = agent::handle_message(context, message);
    // Whatever came in, one JSON object with the envelope's first keys.
    FUZZ_CHECK(nlohmann::json::accept(response));
    const auto parsed = nlohmann::ordered_json::parse(response);
    FUZZ_CHECK(parsed.is_object() && parsed.size() == 3);
    FUZZ_CHECK(parsed.begin().key() == "id");
    FUZZ_CHECK(parsed["id"].is_null() || parsed["id"].is_string());
    FUZZ_CHECK(parsed["ok"].is_boolean());
    FUZZ_CHECK(parsed.contains(parsed["ok"].get<bool>() ? "result" : "error"));
    return 0;
}
