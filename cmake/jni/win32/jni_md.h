/*
 * Machine-dependent JNI definitions for Windows (x86 and x86-64), for builds
 * whose JDK has no include/win32 directory (cross builds). Used together with
 * that JDK's jni.h and jvmti.h, which are the same on every platform.
 *
 * The entry points are stdcall on 32-bit Windows (the convention the Windows
 * JVM calls them with) and use the one x64 convention on 64-bit Windows.
 */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#if defined(_WIN64)
#define JNICALL
#else
#define JNICALL __stdcall
#endif

/* 32-bit jint, 64-bit jlong, signed 8-bit jbyte, as on every JVM. int and
 * long are both 32 bits wide on Windows, so the layout is that of the
 * Windows JDK's own header. */
typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* !_JAVASOFT_JNI_MD_H_ */
