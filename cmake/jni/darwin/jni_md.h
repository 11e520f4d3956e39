/* Machine-dependent JNI types and linkage for Mac OS X (x86-64 and arm64),
   used with a JDK's jni.h when that JDK ships no darwin headers (cross
   builds). Both targets are LP64; JNI functions use the C calling
   convention. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __attribute__((visibility("default")))
#define JNIIMPORT __attribute__((visibility("default")))
#define JNICALL

typedef int jint;
typedef long jlong;
typedef signed char jbyte;

#endif /* !_JAVASOFT_JNI_MD_H_ */
