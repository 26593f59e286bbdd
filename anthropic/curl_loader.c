/* libcurl on first use instead of at program start. Linked directly, libcurl
 * brings some thirty libraries (TLS, Kerberos, LDAP, SSH, HTTP/2, ...) that
 * the dynamic loader maps and relocates before main runs, several times what
 * answering the host's first request costs. This file defines the curl_*
 * functions the program calls, with the prototypes of <curl/curl.h>, and each
 * forwards to the real one, loaded with dlopen on the first call.
 *
 * When libcurl cannot be loaded, every call fails the way curl reports
 * failure and every *_strerror names the cause, so a turn's error answer
 * says what is missing; the handshake, which needs no curl, is not affected.
 *
 * It is C, not C++, for the variadic setopt and getinfo functions: their
 * last named parameter is an enum, which C++ promotes when passed through
 * "...", so va_start on it is undefined there; in C the enum is compatible
 * with its unsigned int, as in curl's own definitions of these functions. */

/* curl's type-checking macros would rename the definitions below. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* The soname of libcurl's ABI, the one the headers describe (version 4 since
 * 7.16). dlsym on this handle looks only in libcurl and what it needs, never
 * in the program, so a forwarder can never find itself. */
#define LIBCURL "libcurl.so.4"

#define CURL_FUNCTIONS(X)     \
  X(curl_global_init)         \
  X(curl_free)                \
  X(curl_version_info)        \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_easy_init)           \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_pause)          \
  X(curl_easy_cleanup)        \
  X(curl_easy_strerror)       \
  X(curl_multi_init)          \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_assign)        \
  X(curl_multi_setopt)        \
  X(curl_multi_socket_action) \
  X(curl_multi_info_read)     \
  X(curl_multi_wakeup)        \
  X(curl_multi_cleanup)       \
  X(curl_multi_strerror)      \
  X(curl_share_init)          \
  X(curl_share_setopt)        \
  X(curl_share_cleanup)       \
  X(curl_url)                 \
  X(curl_url_dup)             \
  X(curl_url_set)             \
  X(curl_url_get)             \
  X(curl_url_cleanup)         \
  X(curl_url_strerror)

static struct {
#define CURL_MEMBER(name) __typeof__(&name) name;
  CURL_FUNCTIONS(CURL_MEMBER)
#undef CURL_MEMBER
  int ok;
  char failure[512]; /* why not, when !ok */
} real;

static pthread_once_t loadOnce = PTHREAD_ONCE_INIT;

static void fail(void) {
  const char *why = dlerror();
  snprintf(real.failure, sizeof real.failure, "libcurl could not be loaded: %s", why != NULL ? why : "unknown error");
}

static void load(void) {
  void *handle = dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fail();
    return;
  }
  /* All or nothing: a library older than the headers is unusable rather than
   * half there. memcpy, because C has no conversion from an object pointer
   * to a function pointer; POSIX gives both one representation. */
#define CURL_RESOLVE(name)                                                           \
  {                                                                                  \
    void *sym = dlsym(handle, #name);                                                \
    if (sym == NULL) {                                                               \
      fail();                                                                        \
      return;                                                                        \
    }                                                                                \
    _Static_assert(sizeof real.name == sizeof sym, "function and data pointers differ"); \
    memcpy(&real.name, &sym, sizeof sym);                                            \
  }
  CURL_FUNCTIONS(CURL_RESOLVE)
#undef CURL_RESOLVE
  /* The handle stays open for the life of the process: curl's handles and
   * callbacks may be in use until exit. */
  real.ok = 1;
}

/* Loaded once, by whichever thread calls first; the others wait for it. */
static int loaded(void) {
  pthread_once(&loadOnce, load);
  return real.ok;
}

/* Stands in for a URL handle when libcurl is missing: a null handle would
 * only say "cannot create", while the parse that follows fails with a code
 * whose text names the cause. Never dereferenced. */
static char missingURL;
#define MISSING_URL ((CURLU *)(void *)&missingURL)

/* The function pointers an option takes have many types; all share one
 * representation, and curl reads each back as the type it expects. */
typedef void (*anyFunction)(void);

/* The type range of an easy or multi option's number, -1 outside them. */
static long optionType(long option) {
  if (option < 0) return -1;
  long type = option / 10000 * 10000;
  return type <= CURLOPTTYPE_BLOB ? type : -1;
}

CURLcode curl_global_init(long flags) { return loaded() ? real.curl_global_init(flags) : CURLE_FAILED_INIT; }

void curl_free(void *p) {
  /* Without libcurl nothing was allocated by it. */
  if (loaded()) real.curl_free(p);
}

curl_version_info_data *curl_version_info(CURLversion age) {
  return loaded() ? real.curl_version_info(age) : NULL;
}

struct curl_slist *curl_slist_append(struct curl_slist *list, const char *data) {
  return loaded() ? real.curl_slist_append(list, data) : NULL;
}

void curl_slist_free_all(struct curl_slist *list) {
  if (loaded()) real.curl_slist_free_all(list);
}

CURL *curl_easy_init(void) { return loaded() ? real.curl_easy_init() : NULL; }

/* The one argument is read by the type its option number's range declares
 * and passed on as that type. */
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
  if (!loaded()) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, option);
  switch (optionType((long)option)) {
    case CURLOPTTYPE_LONG:
      rc = real.curl_easy_setopt(curl, option, va_arg(args, long));
      break;
    case CURLOPTTYPE_OBJECTPOINT: /* also STRINGPOINT, SLISTPOINT, CBPOINT */
      rc = real.curl_easy_setopt(curl, option, va_arg(args, void *));
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      rc = real.curl_easy_setopt(curl, option, va_arg(args, anyFunction));
      break;
    case CURLOPTTYPE_OFF_T:
      rc = real.curl_easy_setopt(curl, option, va_arg(args, curl_off_t));
      break;
    case CURLOPTTYPE_BLOB:
      rc = real.curl_easy_setopt(curl, option, va_arg(args, struct curl_blob *));
      break;
    default: /* unknown: its argument cannot be read */
      break;
  }
  va_end(args);
  return rc;
}

/* Always a pointer, to the type the info number's range names. */
CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
  if (!loaded()) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, info);
  switch ((long)info & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING:
      rc = real.curl_easy_getinfo(curl, info, va_arg(args, char **));
      break;
    case CURLINFO_LONG:
      rc = real.curl_easy_getinfo(curl, info, va_arg(args, long *));
      break;
    case CURLINFO_DOUBLE:
      rc = real.curl_easy_getinfo(curl, info, va_arg(args, double *));
      break;
    case CURLINFO_SLIST: /* also CURLINFO_PTR */
      rc = real.curl_easy_getinfo(curl, info, va_arg(args, struct curl_slist **));
      break;
    case CURLINFO_SOCKET:
      rc = real.curl_easy_getinfo(curl, info, va_arg(args, curl_socket_t *));
      break;
    case CURLINFO_OFF_T:
      rc = real.curl_easy_getinfo(curl, info, va_arg(args, curl_off_t *));
      break;
    default:
      break;
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_pause(CURL *handle, int bitmask) {
  return loaded() ? real.curl_easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL *curl) {
  if (loaded()) real.curl_easy_cleanup(curl);
}

const char *curl_easy_strerror(CURLcode code) {
  if (loaded()) return real.curl_easy_strerror(code);
  return code == CURLE_OK ? "No error" : real.failure;
}

CURLM *curl_multi_init(void) { return loaded() ? real.curl_multi_init() : NULL; }

CURLMcode curl_multi_add_handle(CURLM *multi_handle, CURL *curl_handle) {
  return loaded() ? real.curl_multi_add_handle(multi_handle, curl_handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM *multi_handle, CURL *curl_handle) {
  return loaded() ? real.curl_multi_remove_handle(multi_handle, curl_handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_assign(CURLM *multi_handle, curl_socket_t sockfd, void *sockp) {
  return loaded() ? real.curl_multi_assign(multi_handle, sockfd, sockp) : CURLM_INTERNAL_ERROR;
}

/* Multi options are numbered in the same type ranges as easy ones. */
CURLMcode curl_multi_setopt(CURLM *multi_handle, CURLMoption option, ...) {
  if (!loaded()) return CURLM_INTERNAL_ERROR;
  CURLMcode rc = CURLM_UNKNOWN_OPTION;
  va_list args;
  va_start(args, option);
  switch (optionType((long)option)) {
    case CURLOPTTYPE_LONG:
      rc = real.curl_multi_setopt(multi_handle, option, va_arg(args, long));
      break;
    case CURLOPTTYPE_OBJECTPOINT:
      rc = real.curl_multi_setopt(multi_handle, option, va_arg(args, void *));
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      rc = real.curl_multi_setopt(multi_handle, option, va_arg(args, anyFunction));
      break;
    case CURLOPTTYPE_OFF_T:
      rc = real.curl_multi_setopt(multi_handle, option, va_arg(args, curl_off_t));
      break;
    default:
      break;
  }
  va_end(args);
  return rc;
}

CURLMcode curl_multi_socket_action(CURLM *multi_handle, curl_socket_t s, int ev_bitmask, int *running_handles) {
  return loaded() ? real.curl_multi_socket_action(multi_handle, s, ev_bitmask, running_handles) : CURLM_INTERNAL_ERROR;
}

CURLMsg *curl_multi_info_read(CURLM *multi_handle, int *msgs_in_queue) {
  if (loaded()) return real.curl_multi_info_read(multi_handle, msgs_in_queue);
  if (msgs_in_queue != NULL) *msgs_in_queue = 0;
  return NULL;
}

CURLMcode curl_multi_wakeup(CURLM *multi_handle) {
  return loaded() ? real.curl_multi_wakeup(multi_handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM *multi_handle) {
  return loaded() ? real.curl_multi_cleanup(multi_handle) : CURLM_INTERNAL_ERROR;
}

const char *curl_multi_strerror(CURLMcode code) {
  if (loaded()) return real.curl_multi_strerror(code);
  return code == CURLM_OK ? "No error" : real.failure;
}

CURLSH *curl_share_init(void) { return loaded() ? real.curl_share_init() : NULL; }

/* Share options have no type ranges; curl reads the data kinds as int. */
CURLSHcode curl_share_setopt(CURLSH *share, CURLSHoption option, ...) {
  if (!loaded()) return CURLSHE_NOT_BUILT_IN;
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  va_list args;
  va_start(args, option);
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = real.curl_share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      rc = real.curl_share_setopt(share, option, va_arg(args, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      rc = real.curl_share_setopt(share, option, va_arg(args, curl_unlock_function));
      break;
    case CURLSHOPT_USERDATA:
      rc = real.curl_share_setopt(share, option, va_arg(args, void *));
      break;
    default:
      break;
  }
  va_end(args);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH *share) { return loaded() ? real.curl_share_cleanup(share) : CURLSHE_INVALID; }

CURLU *curl_url(void) { return loaded() ? real.curl_url() : MISSING_URL; }

CURLU *curl_url_dup(CURLU *in) { return loaded() ? real.curl_url_dup(in) : MISSING_URL; }

CURLUcode curl_url_set(CURLU *handle, CURLUPart what, const char *part, unsigned int flags) {
  return loaded() ? real.curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU *handle, CURLUPart what, char **part, unsigned int flags) {
  if (loaded()) return real.curl_url_get(handle, what, part, flags);
  if (part != NULL) *part = NULL;
  return CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU *handle) {
  if (loaded()) real.curl_url_cleanup(handle);
}

const char *curl_url_strerror(CURLUcode code) {
  if (loaded()) return real.curl_url_strerror(code);
  return code == CURLUE_OK ? "No error" : real.failure;
}
