// Throughput of the channel cipher next to a bare OpenSSL EVP call doing the
// same work (fresh key schedule and IV per message, the same padded data) in
// the same run. Prints facade/bare throughput ratios at the end.
#include "crypto/kcloudchannelencrypt.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using cloud_notify::KEncrypt::KCloudChannelEncrypt;

namespace {

struct Case
{
    const char* name;
    int type;
    const char* evpName;
    QByteArray key;
    QByteArray iv;
    int block;
};

QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((31 * i + seed) & 0xff);
    }
    return bytes;
}

QByteArray padded(const QByteArray& body, int block)
{
    const int pad = block - body.size() % block;
    QByteArray result = body;
    result.append(QByteArray(pad, static_cast<char>(pad)));
    return result;
}

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_crypto: %s\n", what);
    std::exit(1);
}

void facade(benchmark::State& state, const Case& c, bool decrypting, int size)
{
    auto& channel = KCloudChannelEncrypt::instance();
    if (channel.init(c.type, c.key, c.iv) != 0) {
        die("init failed");
    }
    const QByteArray body = pattern(size, 3);
    QByteArray cipher;
    if (channel.encrypt(body, cipher) != 0) {
        die("encrypt failed");
    }
    const QByteArray& input = decrypting ? cipher : body;
    QByteArray output;
    for (auto _ : state) {
        const int code =
            decrypting ? channel.decrypt(input, output) : channel.encrypt(input, output);
        if (code != 0) {
            die("facade call failed");
        }
        benchmark::DoNotOptimize(output.constData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void bare(benchmark::State& state, const Case& c, bool decrypting, int size)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.evpName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !ctx) {
        die("no EVP cipher");
    }
    const auto* key = reinterpret_cast<const unsigned char*>(c.key.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(c.iv.constData());
    const int enc = decrypting ? 0 : 1;
    if (!EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr)) {
        die("EVP init failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);

    // The same bytes the facade sees: the padded body, or its ciphertext.
    QByteArray input = padded(pattern(size, 3), c.block);
    if (decrypting) {
        QByteArray cipherText;
        if (KCloudChannelEncrypt::instance().init(c.type, c.key, c.iv) != 0 ||
            KCloudChannelEncrypt::instance().encrypt(pattern(size, 3), cipherText) != 0) {
            die("encrypt failed");
        }
        input = cipherText;
    }
    std::vector<unsigned char> out(size_t(input.size()) + 32);
    const auto* in = reinterpret_cast<const unsigned char*>(input.constData());
    for (auto _ : state) {
        int written = 0;
        int last = 0;
        if (!EVP_CipherInit_ex2(ctx, nullptr, key, iv, enc, nullptr) ||
            !EVP_CipherUpdate(ctx, out.data(), &written, in, input.size()) ||
            !EVP_CipherFinal_ex(ctx, out.data() + written, &last)) {
            die("EVP call failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// Console output as usual; keeps the median time per benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& run : reports) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    m_median[name] = run.GetAdjustedRealTime();
                }
            } else {
                m_single[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    double time(const std::string& name) const
    {
        const auto median = m_median.find(name);
        if (median != m_median.end()) {
            return median->second;
        }
        const auto single = m_single.find(name);
        return single != m_single.end() ? single->second : 0.0;
    }

private:
    std::map<std::string, double> m_median;
    std::map<std::string, double> m_single;
};

} // namespace

int main(int argc, char** argv)
{
    static const std::vector<Case> cases = {
        {"aes128-cbc", KCloudChannelEncrypt::AesCbc, "AES-128-CBC",
         QByteArrayLiteral("0123456789abcdef"), QByteArrayLiteral("fedcba9876543210"), 16},
        {"3des-cbc", KCloudChannelEncrypt::TripleDesCbc, "DES-EDE3-CBC",
         QByteArrayLiteral("abcdefghijklmnopqrstuvwx"), QByteArrayLiteral("ivector8"), 8},
    };
    std::vector<std::string> pairs;
    for (const Case& c : cases) {
        for (const bool decrypting : {false, true}) {
            for (const int size : {256, 8192}) {
                const std::string base = std::string(c.name) +
                                         (decrypting ? "/decrypt/" : "/encrypt/") +
                                         std::to_string(size);
                pairs.push_back(base);
                benchmark::RegisterBenchmark((base + "/facade").c_str(), facade, c, decrypting,
                                             size);
                benchmark::RegisterBenchmark((base + "/bare").c_str(), bare, c, decrypting, size);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nfacade/bare throughput (bare time / facade time):\n");
    for (const std::string& base : pairs) {
        const double f = reporter.time(base + "/facade");
        const double b = reporter.time(base + "/bare");
        if (f > 0 && b > 0) {
            std::printf("  %-28s %.3f\n", base.c_str(), b / f);
        }
    }
    benchmark::Shutdown();
    return 0;
}
