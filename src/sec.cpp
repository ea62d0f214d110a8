/*
** Secure-context stubs: no TLS exists in this build, so every operation
** has a fixed answer (see sec.h).
*/
#include "sec.h"

// Answers each TLS call with a constant and keeps no state: setting up a context succeeds, while
// adding or creating a certificate fails.
void secure_context_global_init(void) {}
void secure_context_global_free(void) {}

int secure_context_init_as_client(SecureContext *sec)
{
    (void)sec;
    return 0;
}

int secure_context_init_as_server(SecureContext *sec, HTTP_String cert_file, HTTP_String key_file)
{
    (void)sec;
    (void)cert_file;
    (void)key_file;
    // The file names are not looked at, so success here says nothing about whether the certificate
    // or key exists.
    return 0;
}

int secure_context_add_cert(SecureContext *sec, HTTP_String domain, HTTP_String cert_file,
                            HTTP_String key_file)
{
    (void)sec;
    (void)domain;
    (void)cert_file;
    (void)key_file;
    // Failing tells the caller that the domain got no certificate.
    return -1;
}

void secure_context_free(SecureContext *sec)
{
    (void)sec;
}

int http_create_test_certificate(HTTP_String C, HTTP_String O, HTTP_String CN,
                                 HTTP_String cert_file, HTTP_String key_file)
{
    (void)C;
    (void)O;
    (void)CN;
    (void)cert_file;
    (void)key_file;
    return -1;
}
