// SPDX-License-Identifier: Apache-2.0
// Throughput of the channel cipher next to a bare OpenSSL EVP call doing the
// same work (fresh key schedule and IV per message, the same padded data) in
// the same run. Prints facade/bare throughput ratios at the end.
#include "crypto/kcloudchannelencrypt.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using cloud_notify::KEncrypt::CipherError;
using cloud_notify::KEncrypt::KCloudChannelEncrypt;

namespace {

// One cipher as both sides see it: type picks it in the facade, evpName picks it in OpenSSL. The
// two must name the same algorithm, and block must be its block size in bytes, or the ratio would
// compare different work.
struct Case
{
    const char* name;
    int type;
    const char* evpName;
    QByteArray key;
    QByteArray iv;
    int block;
};

// Byte i is (31 * i + seed) & 0xff, so seed 3 gives 3, 34, 65 and so on. The result depends on
// nothing but the arguments, which is how both sides get equal data without sharing a buffer.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((31 * i + seed) & 0xff);
    }
    return bytes;
}

// PKCS#7 padding: appends pad bytes that each hold the value pad, from 1 up to block. A body that
// already fills its blocks gets one more, so 256 bytes become 272 with a 16-byte block and 264
// with an 8-byte one.
QByteArray padded(const QByteArray& body, int block)
{
    const int pad = block - body.size() % block;
    QByteArray result = body;
    result.append(QByteArray(pad, static_cast<char>(pad)));
    return result;
}

// Ends the whole process, so a failing call can't be timed as if it were a fast one.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_crypto: %s\n", what);
    std::exit(1);
}

void facade(benchmark::State& state, const Case& c, bool decrypting, int size)
{
    auto& channel = KCloudChannelEncrypt::instance();
    if (channel.init(c.type, c.key, c.iv) != CipherError::None) {
        die("init failed");
    }
    const QByteArray body = pattern(size, 3);
    QByteArray cipher;
    if (channel.encrypt(body, cipher) != CipherError::None) {
        die("encrypt failed");
    }
    const QByteArray& input = decrypting ? cipher : body;
    QByteArray output;
    for (auto _ : state) {
        const CipherError code =
            decrypting ? channel.decrypt(input, output) : channel.encrypt(input, output);
        if (code != CipherError::None) {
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
        if (KCloudChannelEncrypt::instance().init(c.type, c.key, c.iv) != CipherError::None ||
            KCloudChannelEncrypt::instance().encrypt(pattern(size, 3), cipherText) !=
                CipherError::None) {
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

// Console output as usual; keeps the best and the median time per benchmark
// for the ratios.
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
            // Aggregates are filed under their statistic's name, plain runs under the empty
            // string. The inner key is the full registered name, such as
            // "aes128-cbc/encrypt/256/facade".
            if (run.run_type == Run::RT_Aggregate) {
                m_times[run.aggregate_name][name] = run.GetAdjustedRealTime();
            } else {
                m_times[std::string()][name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    // The time of one statistic ("min", "median"), or of the single run when
    // there were no repetitions; 0 when unknown.
    double time(const std::string& statistic, const std::string& name) const
    {
        // The named statistic is tried first and the plain run second, so a plain run answers for
        // "min" and "median" alike.
        for (const std::string& key : {statistic, std::string()}) {
            const auto times = m_times.find(key);
            if (times != m_times.end()) {
                const auto found = times->second.find(name);
                if (found != times->second.end()) {
                    return found->second;
                }
            }
        }
        return 0.0;
    }

private:
    std::map<std::string, std::map<std::string, double>> m_times;
};

// The library calls this with the times of the repetitions. The empty case is split off because
// min_element would return end(), which must not be dereferenced.
double minimum(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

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
                // The base name joins the two halves of a pair: the same "/facade" and "/bare"
                // endings are added at registration and again when the times are looked up.
                pairs.push_back(base);
                // Repeated, with the best run kept as well as the median: other
                // load on the machine only ever makes a run slower.
                for (const bool viaFacade : {true, false}) {
                    benchmark::RegisterBenchmark((base + (viaFacade ? "/facade" : "/bare")).c_str(),
                                                 viaFacade ? facade : bare, c, decrypting, size)
                        ->Repetitions(15)
                        ->ComputeStatistics("min", minimum)
                        ->ReportAggregatesOnly(true);
                }
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nfacade/bare throughput (bare time / facade time):\n");
    std::printf("  %-28s %8s %8s\n", "", "best", "median");
    for (const std::string& base : pairs) {
        const double fBest = reporter.time("min", base + "/facade");
        const double bBest = reporter.time("min", base + "/bare");
        const double fMedian = reporter.time("median", base + "/facade");
        const double bMedian = reporter.time("median", base + "/bare");
        // Leaves out a pair with a missing half, for instance after --benchmark_filter, and keeps
        // the divisions below from a zero divisor.
        if (fBest > 0 && bBest > 0 && fMedian > 0 && bMedian > 0) {
            // Both sides handle the same number of bytes, so the inverse ratio of times is the
            // ratio of throughputs: bare 200 ns and facade 250 ns print 0.800.
            std::printf("  %-28s %8.3f %8.3f\n", base.c_str(), bBest / fBest, bMedian / fMedian);
        }
    }
    benchmark::Shutdown();
    return 0;
}
