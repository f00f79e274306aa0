/*
 * Wraps OpenSSL objects in std::unique_ptr with a deleter that calls each type's own free
 * function. It also builds memory BIOs for reading and writing PEM text, throwing std::bad_alloc
 * when OpenSSL cannot create one, so callers get either a non-null BIO or an exception.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QByteArray>

#include <memory>
#include <new>

// Owning pointers for the OpenSSL objects of the identity and pairing code.
struct OpenSslDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter>;

// A read-only memory buffer over `data`, which must outlive it.
inline OpenSslPtr<BIO> readOnlyBio(const QByteArray& data)
{
    OpenSslPtr<BIO> bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    if (!bio) {
        throw std::bad_alloc();
    }
    return bio;
}

inline OpenSslPtr<BIO> writableBio()
{
    OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        throw std::bad_alloc();
    }
    return bio;
}

inline QByteArray bioContents(BIO* bio)
{
    char* data = nullptr;
    // The pointer refers into the BIO's own buffer; the QByteArray copies it, so the result
    // outlives the BIO.
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? QByteArray(data, qsizetype(length)) : QByteArray();
}
