/*
 * Each query goes through one lazily loaded libpsl list; with none, both checks answer true and
 * the domain lookup answers empty.
 */
#include "Network/PublicSuffixList.h"

#include <libpsl.h>

namespace
{
const psl_ctx_t* Suffixes()
{
    struct Latest
    {
        psl_ctx_t* context = psl_latest(nullptr);
        ~Latest() { psl_free(context); }
    };
    // Initialised once even when threads race here, and freed at exit, so callers must not free
    // the pointer.
    static const Latest latest;
    return latest.context != nullptr ? latest.context : psl_builtin();
}
} // namespace

bool PublicSuffixList::IsPublicSuffix(const std::string& domain)
{
    const psl_ctx_t* suffixes = Suffixes();
    return suffixes == nullptr || psl_is_public_suffix(suffixes, domain.c_str()) != 0;
}

bool PublicSuffixList::IsRegistrySuffix(const std::string& domain)
{
    const psl_ctx_t* suffixes = Suffixes();
    return suffixes == nullptr || psl_is_public_suffix2(suffixes, domain.c_str(), PSL_TYPE_ICANN) != 0;
}

std::string PublicSuffixList::RegistrableDomain(const std::string& host)
{
    const psl_ctx_t* suffixes = Suffixes();
    const char* domain = suffixes != nullptr ? psl_registrable_domain(suffixes, host.c_str()) : nullptr;
    // libpsl returns a pointer into host's own characters (offset 2 for "a.example.co.uk"), hence
    // the copy.
    return domain != nullptr ? std::string(domain) : std::string();
}
