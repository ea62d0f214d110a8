/*
** Secure-context layer of the socket modules.
**
** This build has no TLS. The context is a record without fields and every
** operation is a fixed stub: initialisation succeeds so that plain pools can
** be created, while adding a certificate or creating one always fails. The
** socket pool refuses every secure listener and every secure connect, so no
** socket ever carries a context and no byte is ever encrypted.
*/
#ifndef HTTP_SEC_H
#define HTTP_SEC_H

#include "basic.h"

struct SecureContext {};

void secure_context_global_init(void);
void secure_context_global_free(void);
int secure_context_init_as_client(SecureContext *sec);
int secure_context_init_as_server(SecureContext *sec, HTTP_String cert_file, HTTP_String key_file);
int secure_context_add_cert(SecureContext *sec, HTTP_String domain, HTTP_String cert_file,
                            HTTP_String key_file);
void secure_context_free(SecureContext *sec);

/* Public: always -1, no certificate is created. */
int http_create_test_certificate(HTTP_String C, HTTP_String O, HTTP_String CN,
                                 HTTP_String cert_file, HTTP_String key_file);

#endif
