// The SSH server's algorithms as Debian's ssh-audit judges them, against the real pexhost
// serve: the default lists draw no fail and no warn, but for two entries of ssh-audit's own
// that are false for this libssh, and a list naming what serve cannot offer stops its start
// with the reason.
#include "tests/support/NodeFixture.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace node_test {
namespace {

// What ssh-audit 2.5.0 says of any libssh, and why it is not so here:
// - CVE-2016-0739 was fixed in libssh 0.7.3; ssh-audit's version test takes 0.10.6 for
//   older than that.
// - kex-strict-s-v00@openssh.com is not a key exchange but the marker of the strict key
//   exchange (the defence against prefix truncation) that libssh adds by itself, newer than
//   ssh-audit's tables.
const std::set<std::string> false_findings = {
    "(cve) CVE-2016-0739 -- (CVSSv2: 4.3) conduct a MitM attack (weakness in DH key generation)",
    "(kex) kex-strict-s-v00@openssh.com -- [warn] unknown algorithm",
};

class ssh_audit : public NodeFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("test -x /usr/bin/ssh-audit"), 0) << "ssh-audit is missing (scripts/install-deps)";
    }
};

TEST_F(ssh_audit, the_default_algorithms_draw_no_fail_and_no_warn) {
    for (const std::string host_keys : {"Ed25519", "Ed25519, RSA"}) {
        SCOPED_TRACE(host_keys);
        system.set_ini_value("pexhost.ini", "HostKeys", host_keys);
        Server server(system, {"--ssh-listen", "127.0.0.1:0"});
        ASSERT_GT(server.ssh_port(), 0) << server.output();
        const test_support::ProgramRun audit = test_support::run_program(
            "/usr/bin/ssh-audit",
            {"--batch", "--no-colors", "--timeout=20", "-p", std::to_string(server.ssh_port()), "127.0.0.1"});
        std::istringstream lines(audit.out);
        std::set<std::string> findings;
        bool key_exchange_seen = false;
        for (std::string line; std::getline(lines, line);) {
            key_exchange_seen = key_exchange_seen || line.rfind("(kex) curve25519-sha256 ", 0) == 0;
            if (line.rfind("(cve)", 0) == 0 || line.find("[fail]") != std::string::npos ||
                line.find("[warn]") != std::string::npos)
                findings.insert(line);
        }
        EXPECT_TRUE(key_exchange_seen) << audit.status << audit.out << audit.err;
        EXPECT_EQ(findings, false_findings) << audit.out;
    }
}

TEST_F(ssh_audit, a_list_serve_cannot_offer_stops_its_start_with_the_reason) {
    struct Case {
        std::string key, value, reason;
    } cases[] = {
        {"Ciphers", "aes256-gcm@openssh.com, blowfish-cbc",
         "pexhost.ini, [SSH] Ciphers: blowfish-cbc is not one this server offers; it offers "
         "chacha20-poly1305@openssh.com, aes256-gcm@openssh.com"},
        {"HostKeyAlgorithms", "rsa-sha2-512",
         "pexhost.ini, [SSH] HostKeyAlgorithms: rsa-sha2-512 needs the RSA host key (HostKeys = Ed25519, RSA)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        SystemCopy copy;
        std::ofstream(copy.file("pexhost.ini"), std::ios::app) << c.key << " = " << c.value << "\n";
        const test_support::ProgramRun serve = test_support::run_program(
            pexhost_program(),
            {"serve", "--sysdir", copy.path(), "--listen", "127.0.0.1:0", "--ssh-listen", "127.0.0.1:0"});
        EXPECT_NE(serve.status, 0);
        EXPECT_NE(serve.err.find(c.reason), std::string::npos) << serve.err;
        EXPECT_EQ(serve.out.find("listening on"), std::string::npos) << serve.out;
    }
}

} // namespace
} // namespace node_test
