/* The pure parts of the local task records: the de-duplication keys (eigenvalues), the
 * file-name key, the user-data container, the scheme's case, the selection of torrent files and
 * the correction of a clashing file name. No state; any thread. */
#ifndef KOM_DOWNLOAD_MANAGER_DT_TASK_DATA_H
#define KOM_DOWNLOAD_MANAGER_DT_TASK_DATA_H

#include <functional>
#include <string>
#include <vector>

#include "common/ob_define.h"

#define DT_EIGENVALUE_SIZE 20
#define DT_USER_DATA_HEADER 8u
#define DT_NAME_CORRECTIONS 9

/* The URL key: u32 length, u32 hash value, u32 sum (little-endian), eight zero bytes; 102448
 * when the hash or the sum cannot be computed. */
s32 dt_get_url_eigenvalue(const char* url, u32 length, u8* eigenvalue);
/* The file-name key: low 16 bits the CRC-16 over the path and then the name, high 16 bits the
 * low 16 bits of the name's URL hash value. */
u32 dt_generate_file_name_eigenvalue(const char* path, u32 path_len, const char* name, u32 name_len);
/* The file key: the file-name key and sixteen zero bytes. */
void dt_get_file_eigenvalue(const char* path, u32 path_len, const char* name, u32 name_len, u8* eigenvalue);

/* The container of the caller's user data: u16 0, 0xFFFF, 0, 1, then one item (u16 type 0, u16
 * length, the bytes). Empty for data longer than an item holds. */
std::string dt_make_user_data_container(const char* data, u32 length);
/* The caller's user data in a container (a view into it); 102447 when there is none (12 bytes
 * or less, another header, no item of type 0, or an item running past the end). */
s32 dt_get_user_data_from_container(const char* container, u32 length, const char** data, u32* data_len);

/* A scheme beginning "HTTP", "BREVAND" or "ED2K" is lower-cased in place (up to its ":"). */
void em_url_down_case(char* url);

/* The distinct indexes below the file count (and at most 0xFFFE), ascending; 102445 for count
 * 0, file count 0, more indexes than files, or when none of them names a file. */
s32 dt_check_and_sort_bt_file_index(const u32* indexes, u32 count, u32 file_count, std::vector<u16>* out);

/* Corrects a name that clashes (clash(name) answers true) by a digit before its extension, at
 * most nine times: a.mp4, a0.mp4, a1.mp4 ...; a name without an extension collects the digits
 * (a, a0, a01 ...). 0 with the name that stands, or 102416. */
s32 dt_correct_file_name(std::string* name, const std::function<bool(const std::string&)>& clash);

#endif
