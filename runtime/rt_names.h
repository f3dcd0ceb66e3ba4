/* The run time's routines carry the C library's names in the image. Host
 * tests link them beside the host's C library, so there they are renamed. */
#ifndef ZARVO_RT_NAMES_H
#define ZARVO_RT_NAMES_H

#define ZARVO_RUNTIME_IMPL 1

#ifdef ZARVO_HOST_TEST
#define memcpy rt_memcpy
#define memmove rt_memmove
#define memset rt_memset
#define memcmp rt_memcmp
#define memchr rt_memchr
#define strlen rt_strlen
#define strnlen rt_strnlen
#define strcmp rt_strcmp
#define strncmp rt_strncmp
#define strrchr rt_strrchr
#define strstr rt_strstr
#define __strnlen_chk rt_strnlen_chk
#define __aeabi_uidiv rt_aeabi_uidiv
#define __aeabi_uidivmod rt_aeabi_uidivmod
#define __aeabi_idiv rt_aeabi_idiv
#define __aeabi_idivmod rt_aeabi_idivmod
#endif

#endif
