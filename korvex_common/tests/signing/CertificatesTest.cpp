/*
 * Checks how CertificateManager lists, looks up and offers signing certificates, using a store
 * folder of PEM files made by openssl. One CertificateSet, built before the first test of the
 * suite, holds the CAs, leaves and keys; a test copies the ones it names into the user's store
 * with Store and only then calls the manager. Expected thumbprints, end dates and encodings come
 * from openssl, so they do not depend on the code under test. Dialog answers are scripted in
 * UserInterface before the call, and the requests shown are read back after it.
 */
#include "SigningTestSupport.h"
#include "Signing/CertificateManager.h"
#include "platform/CertificateStores.h"
#include "platform/UserInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

namespace
{
using KorvexTest::N;
using KorvexTest::W;
namespace fs = std::filesystem;

// 86,400 seconds of 10,000,000 ticks each, so one tick is 100 ns.
constexpr uint64_t TicksPerDay = 864000000000ULL;

// One certificate of the test store, made by openssl once per test program.
struct CertificateSpec
{
    const char* file;       // in the store; its key goes beside it as "<name>.key"
    const char* commonName; // the subject's CN
    // Also the stem of the CA's .pem and .key files, so a name given here must be a key of
    // CaSubjects.
    const char* issuer;     // a CA of the program's set, or "" for a self-issued one
    int days;
    // Only a CA-issued leaf may leave this empty: for a self-issued one Make passes the value to
    // openssl as it stands.
    const char* keyUsage; // "" for none
    // Decides only what Store copies beside the certificate; the certificate itself is made over
    // leaf.key in each case.
    const char* key;      // "own", "none" or "other" (a key that does not match)
};

// The validity periods all differ, so an order by expiry has one right answer. They also cross the
// other criteria: b.pem has 100 days and must still come before c.pem with 600, which shows that
// the issuer outranks the expiry.
const CertificateSpec Specs[] = {
    {"a.pem", "Jiří Other 300", "other", 300, "digitalSignature", "own"},
    {"b.pem", "Bob PostSignum 100", "postsignum", 100, "nonRepudiation", "own"},
    {"c.pem", "Carol Other 600 no usage", "other", 600, "", "own"},
    {"d.pem", "Dave Self 900", "", 900, "digitalSignature", "own"},
    {"e.pem", "Eve Encipherment 1000", "other", 1000, "keyEncipherment", "own"},
    {"f.pem", "Frank Keyless PostSignum 50", "postsignum", 50, "digitalSignature", "none"},
    {"g.pem", "Gina Keyless Other 800", "other", 800, "digitalSignature", "none"},
    {"h.pem", "Hugo Untrusted", "untrusted", 400, "digitalSignature", "own"},
    {"i.pem", "Ivan Wrong Key 700", "other", 700, "digitalSignature", "other"},
    {"j.pem", "Žofie Čápová 500", "czech", 500, "digitalSignature", "own"},
};

// The CAs are made alike, self-signed for 3650 days, and differ only in subject and key. What sets
// their leaves apart in the list is therefore the issuer's name.
const std::map<std::string, std::string> CaSubjects = {
    {"postsignum", "/C=CZ/O=Ceska posta s.p./CN=PostSignum Qualified CA 4"},
    {"other", "/C=CZ/O=Jina autorita/CN=Other CA"},
    {"untrusted", "/C=CZ/CN=DO_NOT_TRUST CA"},
    {"czech", "/C=CZ/O=Stavby Dvořák s.r.o./CN=Jan Novák Ž"},
};

// The certificates, keys and openssl's own view of each (thumbprint, end date).
class CertificateSet
{
public:
    // The order matters: leaf.key and the CA files must exist before Make runs, because it
    // certifies the one and signs with the others.
    CertificateSet()
    {
        // All leaves share this key, so a copy of it beside any of them is a matching pair. The
        // stranger key is in no certificate and so matches none.
        Key("leaf");
        Key("stranger");
        for (const auto& [name, subject] : CaSubjects)
        {
            Key(name);
            OpenSsl({"req", "-x509", "-utf8", "-key", File(name + ".key"), "-subj", subject, "-days", "3650", "-out",
                     File(name + ".pem")});
        }
        for (const CertificateSpec& spec : Specs)
            Make(spec);
    }

    std::string File(const std::string& name) const { return m_dir.File(name); }

    // Lower-case hexadecimal without colons, as openssl computes it.
    std::string Thumbprint(const std::string& file) const
    {
        std::string text = OpenSsl({"x509", "-noout", "-fingerprint", "-sha1", "-in", File(file)});
        // The label before "=" holds hexadecimal letters of its own, such as the "F" of
        // "Fingerprint", so it must go before the filter below. "...Fingerprint=3A:0F" becomes
        // "3a0f"; a whole SHA-1 gives 40 digits.
        text = text.substr(text.find('=') + 1);
        std::string hex;
        for (char c : text)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return hex;
    }

    // "MM/DD/YYYY" of the validity end, from openssl's "notAfter=Mon DD HH:MM:SS YYYY GMT".
    std::string EndDate(const std::string& file) const
    {
        const std::string text = OpenSsl({"x509", "-noout", "-enddate", "-in", File(file)});
        static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        const std::string date = text.substr(text.find('=') + 1);
        char out[16];
        // The fields stand at fixed places, with the day padded by a blank that stoi skips. For
        // "Mar  5 12:00:00 2030 GMT", "Mar" is found at 6, and 6 / 3 + 1 = 3; the day is at 4 and
        // the year at 16, giving "03/05/2030".
        std::snprintf(out, sizeof out, "%02d/%02d/%s", static_cast<int>(months.find(date.substr(0, 3)) / 3 + 1),
                      std::stoi(date.substr(4, 2)), date.substr(16, 4).c_str());
        return out;
    }

private:
    std::string OpenSsl(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), "openssl");
        const KorvexTest::CommandResult result = KorvexTest::RunCommand(arguments);
        // A failing command is reported with its output but does not stop the run, so later steps
        // may fail in its wake.
        EXPECT_EQ(0, result.exitCode) << result.output;
        return result.output;
    }

    void Key(const std::string& name)
    {
        OpenSsl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", File(name + ".key")});
    }

    void Make(const CertificateSpec& spec)
    {
        const std::string stem = fs::path(spec.file).stem().string();
        const std::string subject = std::string("/C=CZ/CN=") + spec.commonName;
        const std::string extensions = File(stem + ".ext");
        // Without a key usage the section gets a subject key identifier instead, so it still has
        // an entry while the certificate carries no Key Usage extension.
        KorvexTest::WriteFileBytes(extensions, std::string("[leaf]\n") +
                                                   (*spec.keyUsage ? std::string("keyUsage=") + spec.keyUsage + "\n"
                                                                   : "subjectKeyIdentifier=hash\n"));
        // With -x509 the request is signed by its own key, so issuer and subject are the same
        // name.
        if (*spec.issuer == '\0')
            OpenSsl({"req", "-x509", "-utf8", "-key", File("leaf.key"), "-subj", subject, "-days",
                     std::to_string(spec.days), "-addext", std::string("keyUsage=") + spec.keyUsage, "-out",
                     File(spec.file)});
        else
        {
            OpenSsl({"req", "-new", "-utf8", "-key", File("leaf.key"), "-subj", subject, "-out", File(stem + ".csr")});
            // The extensions are given here, at signing, because the request carries none. Each
            // CA-issued leaf has serial 7, so the serial cannot tell two of them apart.
            OpenSsl({"x509", "-req", "-in", File(stem + ".csr"), "-CA", File(std::string(spec.issuer) + ".pem"),
                     "-CAkey", File(std::string(spec.issuer) + ".key"), "-set_serial", "7", "-days",
                     std::to_string(spec.days), "-extfile", extensions, "-extensions", "leaf", "-out", File(spec.file)});
        }
    }

    KorvexTest::TempDir m_dir;
};

// The test framework builds a new object for each test, so the manager is new each time while the
// costly certificate set is shared and must not be changed by a test.
class Certificates : public SigningTest::SigningFixture
{
protected:
    static void SetUpTestSuite() { s_set = new CertificateSet(); }
    static void TearDownTestSuite()
    {
        delete s_set;
        s_set = nullptr;
    }

    void SetUp() override
    {
        SigningTest::SigningFixture::SetUp();
        // The scripted answers and shown requests outlive a fixture object, so they are cleared
        // before and after each test.
        UserInterface::Reset();
        m_store = N(CertificateStores::GetStoreFolder("MY"));
        fs::create_directories(m_store);
    }

    void TearDown() override
    {
        UserInterface::Reset();
        SigningTest::SigningFixture::TearDown();
    }

    // Puts the certificates into the user's store, with their keys as their specs say.
    void Store(const std::vector<std::string>& files)
    {
        // Copies in the order of Specs, not of the argument. A name that is not in Specs is passed
        // over silently, and storing the same file twice in one test throws, since copy_file does
        // not overwrite.
        for (const CertificateSpec& spec : Specs)
        {
            if (std::find(files.begin(), files.end(), spec.file) == files.end())
                continue;
            fs::copy_file(s_set->File(spec.file), m_store + "/" + spec.file);
            // "none" also lands on the stranger key here, but the next condition keeps it from
            // being copied.
            const std::string key = std::string(spec.key) == "own" ? "leaf.key" : "stranger.key";
            if (std::string(spec.key) != "none")
                fs::copy_file(s_set->File(key), m_store + "/" + fs::path(spec.file).stem().string() + ".key");
        }
    }

    static std::wstring NameOf(const char* file)
    {
        for (const CertificateSpec& spec : Specs)
            if (std::string(spec.file) == file)
                return W(spec.commonName);
        return std::wstring();
    }

    static std::vector<std::wstring> Names(const std::vector<CertificateInfo>& list)
    {
        std::vector<std::wstring> names;
        for (const CertificateInfo& info : list)
            names.push_back(info.subjectName);
        return names;
    }

    // Created before SetUp and before any Store call, so the tests rely on the manager reading the
    // folder when it is asked.
    std::unique_ptr<CertificateManager> m_manager{CertificateManager::Create()};
    std::string m_store;
    static CertificateSet* s_set;
};

CertificateSet* Certificates::s_set = nullptr;

TEST_F(Certificates, ListedInSigningOrderWithoutUntrustedOnes)
{
    Store({"a.pem", "b.pem", "c.pem", "d.pem", "e.pem", "f.pem", "g.pem", "h.pem", "i.pem"});
    // A file that does not parse must not end the listing or appear in it.
    KorvexTest::WriteFileBytes(m_store + "/broken.pem", "-----BEGIN CERTIFICATE-----\nnot one\n");

    testing::internal::CaptureStdout();
    const std::vector<CertificateInfo> list = m_manager->ListCertificates();
    const std::string console = testing::internal::GetCapturedStdout();

    // Able to sign: the PostSignum one first whatever its expiry, then third-party ones by
    // expiry, then the self-issued one; then the others by expiry, PostSignum or not.
    const std::vector<std::wstring> expected = {NameOf("b.pem"), NameOf("c.pem"), NameOf("a.pem"),
                                                NameOf("d.pem"), NameOf("e.pem"), NameOf("g.pem"),
                                                NameOf("i.pem"), NameOf("f.pem")};
    // Later expiry comes first within a group: 600 days before 300 among the able ones, and 1000,
    // 800, 700, 50 among the rest. Dave's 900 days do not lift the self-issued one above the
    // third-party ones.
    EXPECT_EQ(expected, Names(list));
    // The third-party c.pem counts as able although it has no Key Usage; a wrong usage, a missing
    // key or a key that does not match rules a certificate out.
    const bool capable[] = {true, true, true, true, false, false, false, false};
    // Bounded by both lengths, so a list of the wrong size, already reported above, is not read
    // past its end.
    for (size_t i = 0; i < list.size() && i < 8; ++i)
        EXPECT_EQ(capable[i], list[i].canSignDocuments) << N(list[i].subjectName);

    EXPECT_NE(std::string::npos, console.find("The certificate does not have a Key Usage extension.\n"));
    EXPECT_NE(std::string::npos, console.find("The certificate's private key is not suitable for document signing.\n"));
    EXPECT_NE(std::string::npos, console.find("No private key is associated with this certificate.\n"));
    EXPECT_NE(std::string::npos, console.find("Error occurred while checking private key: "));
}

TEST_F(Certificates, RecordsCarryWhatOpensslSeesInThem)
{
    Store({"a.pem", "b.pem", "d.pem"});
    const std::vector<CertificateInfo> list = m_manager->ListCertificates();
    // Stops the test here on a wrong count, as the entries are then read by index: b.pem, a.pem,
    // d.pem.
    ASSERT_EQ(3u, list.size());
    const CertificateInfo& postSignum = list[0];
    EXPECT_EQ(W("Bob PostSignum 100"), postSignum.subjectName);
    EXPECT_EQ(s_set->Thumbprint("b.pem"), postSignum.thumbprint);
    EXPECT_EQ(L"C=CZ, O=Ceska posta s.p., CN=PostSignum Qualified CA 4", postSignum.issuer);
    // Comparing the difference makes the check independent of when the certificate was made.
    EXPECT_EQ(100 * TicksPerDay, postSignum.notAfter - postSignum.notBefore);
    const CertificateInfo& other = list[1];
    EXPECT_EQ(W("Jiří Other 300"), other.subjectName);
    EXPECT_EQ(s_set->Thumbprint("a.pem"), other.thumbprint);
    const CertificateInfo& self = list[2];
    EXPECT_EQ(L"C=CZ, CN=Dave Self 900", self.issuer);
    const std::string der = KorvexTest::RunCommand({"openssl", "x509", "-outform", "DER", "-in", s_set->File("d.pem")}).output;
    EXPECT_EQ(der, self.encoded);
}

// Names outside ASCII are kept whole, issuer and subject alike, every attribute.
TEST_F(Certificates, NamesKeepTheirLettersOutsideAscii)
{
    Store({"j.pem"});
    const std::vector<CertificateInfo> list = m_manager->ListCertificates();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(W("Žofie Čápová 500"), list[0].subjectName);
    EXPECT_EQ(W("C=CZ, O=Stavby Dvořák s.r.o., CN=Jan Novák Ž"), list[0].issuer);
    // openssl's own reading of the same issuer, in the same form.
    const std::string openssl = KorvexTest::RunCommand({"openssl", "x509", "-noout", "-issuer", "-nameopt",
                                                        "utf8,sep_comma_plus_space,-esc_msb,-space_eq",
                                                        "-in", s_set->File("j.pem")})
                                    .output;
    EXPECT_EQ("issuer=" + N(list[0].issuer) + "\n", openssl);
}

TEST_F(Certificates, TheLookupTakesTheExactLowerCaseThumbprint)
{
    // h.pem is in the store too, so its failed lookup below shows that an untrusted certificate is
    // refused, not merely absent.
    Store({"a.pem", "h.pem"});
    const std::string thumbprint = s_set->Thumbprint("a.pem");
    EXPECT_EQ(W("Jiří Other 300"), m_manager->FindCertificate(thumbprint));

    std::string upper = thumbprint;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(L"", m_manager->FindCertificate(upper));
    EXPECT_EQ(L"", m_manager->FindCertificate(s_set->Thumbprint("h.pem")));
    // One digit short of the full 40: a prefix is no match.
    EXPECT_EQ(L"", m_manager->FindCertificate(thumbprint.substr(0, 39)));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, errors.find("No matching certificate found for thumbprint: " + upper));
}

TEST_F(Certificates, TheDialogShowsTheListAndInsistsOnARow)
{
    Store({"a.pem", "b.pem", "h.pem"});
    // The first answer accepts the dialog with no row chosen, which must bring a warning and the
    // dialog again; the second picks row 1, which is a.pem because the PostSignum one takes row 0.
    UserInterface::ScriptAnswer({true, L"", -1});
    UserInterface::ScriptAnswer({true, L"", 1});
    EXPECT_EQ(s_set->Thumbprint("a.pem"), m_manager->SelectCertificate());

    const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
    ASSERT_EQ(3u, shown.size());
    const UserInterface::Request& dialog = shown[0];
    EXPECT_EQ(UserInterface::Kind::ListChoice, dialog.kind);
    EXPECT_EQ(L"Select a certificate for signing", dialog.title);
    const std::vector<std::wstring> columns = {L"Předmět", L"Vystavitel", L"Platnost do", L"Fingerprint"};
    EXPECT_EQ(columns, dialog.columns);
    ASSERT_EQ(2u, dialog.rows.size()); // never the untrusted one
    // The issuer column shows only the CN, unlike the record's issuer, which holds the whole name.
    const std::vector<std::wstring> first = {W("Bob PostSignum 100"), L"PostSignum Qualified CA 4",
                                             W(s_set->EndDate("b.pem")), W(s_set->Thumbprint("b.pem"))};
    EXPECT_EQ(first, dialog.rows[0]);
    EXPECT_EQ(L"Other CA", dialog.rows[1][1]);

    EXPECT_EQ(UserInterface::Kind::MessageBox, shown[1].kind);
    EXPECT_EQ(L"No Selection", shown[1].title);
    EXPECT_EQ(L"Please select a certificate.", shown[1].text);
    EXPECT_EQ(UserInterface::Icon::Warning, shown[1].icon);
    EXPECT_EQ(UserInterface::Kind::ListChoice, shown[2].kind);
}

TEST_F(Certificates, CancelOrAnEmptyStoreChoosesNothing)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ("", m_manager->SelectCertificate());
    // With nothing to offer, no dialog may open at all.
    EXPECT_TRUE(UserInterface::GetShownRequests().empty());

    Store({"c.pem"});
    // The answer names row 0 but is not accepted, so the row must be ignored.
    UserInterface::ScriptAnswer({false, L"", 0});
    EXPECT_EQ("", m_manager->SelectCertificate());
    const std::string console = testing::internal::GetCapturedStdout();
    // Counts both calls, so the single request is the second one's dialog.
    EXPECT_EQ(1u, UserInterface::GetShownRequests().size());
    EXPECT_NE(std::string::npos, console.find("No certificates available for selection.\n"));
    EXPECT_NE(std::string::npos, console.find("No certificate was selected or the operation was canceled.\n"));
}
} // namespace
