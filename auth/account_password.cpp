/*
 * Checks an account's password through PAM: check_account_password starts a conversation whose
 * callback, converse, hands back the password for each hidden prompt, then authenticates and
 * checks the account.
 */
#include "auth/account_password.h"

#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>

namespace {

// Answers PAM's hidden prompts with the password; tells nothing else.
int converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
    // Outside 1 to PAM_MAX_NUM_MSG prompts nothing is allocated.
    if (count <= 0 || count > PAM_MAX_NUM_MSG) {
        return PAM_CONV_ERR;
    }
    // calloc leaves every resp null, so prompts that only show a text get no answer; PAM frees the
    // array and each resp with free, hence calloc and strdup.
    auto* replies = static_cast<pam_response*>(
        std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) {
        return PAM_BUF_ERR;
    }
    const auto* password = static_cast<const std::string*>(data);
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
            replies[i].resp = ::strdup(password->c_str());
            if (replies[i].resp == nullptr) {
                for (int j = 0; j < i; ++j) {
                    std::free(replies[j].resp);
                }
                std::free(replies);
                return PAM_BUF_ERR;
            }
        } else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            // Nothing but the password is asked here.
            for (int j = 0; j < i; ++j) {
                std::free(replies[j].resp);
            }
            std::free(replies);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

} // namespace

bool check_account_password(const std::string& account, const std::string& password,
                            std::string& why) {
    // The cast is needed because PAM's application data pointer is void*; converse only reads the
    // string.
    const pam_conv conversation{converse, const_cast<std::string*>(&password)};
    pam_handle_t* pam = nullptr;
    int code = pam_start(KX2740_PAM_SERVICE, account.c_str(), &conversation, &pam);
    if (code != PAM_SUCCESS) {
        why = "the system's authentication could not start";
        return false;
    }
    // PAM_DISALLOW_NULL_AUTHTOK refuses an empty password; the account check runs only once the
    // password passed.
    code = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (code == PAM_SUCCESS) {
        code = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (code != PAM_SUCCESS) {
        why = pam_strerror(pam, code);
    }
    // Given the last status, pam_end releases the handle on success and failure alike.
    pam_end(pam, code);
    return code == PAM_SUCCESS;
}
