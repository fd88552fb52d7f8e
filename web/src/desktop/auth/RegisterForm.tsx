import { useEffect, useState, type FormEvent } from 'react';
import { Mail } from 'lucide-react';
import { invoke } from '../../ipc';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { Button } from '../../shared/components/Button';
import { Input } from '../../shared/components/Input';
import type { User } from '../../shared/lib/records';
import { useOssConfig } from '../../shared/remoteConfig/OssConfigProvider';
import { EMAIL_PLACEHOLDER, authErrorText } from './authError';
import { EmailChip, ErrorBox, Field, FormHeader, Step, SwitchLink } from './FormParts';

export const CODE_COOLDOWN_S = 60;

export interface RegisterFormProps {
  onSuccess(user: User): void;
  onLoginClick(): void;
}

/** The whole address: user part and suffix in suffix mode, else what was typed. */
export function wholeAddress(suffixes: string[], userPart: string, suffix: string, typed: string): string {
  if (suffixes.length === 0) return typed;
  if (!userPart) return '';
  return userPart + (suffix.startsWith('@') ? suffix : `@${suffix}`);
}

/** Registration in three steps: address (and invite code), e-mail code, password. */
export function RegisterForm({ onSuccess, onLoginClick }: RegisterFormProps) {
  const { t } = useLanguage();
  const { config } = useOssConfig();
  const suffixes = Array.isArray(config?.emailWhitelistSuffix)
    ? config.emailWhitelistSuffix.filter((s): s is string => typeof s === 'string' && s !== '')
    : [];
  const [step, setStep] = useState<0 | 1 | 2>(0);
  const [direction, setDirection] = useState<1 | -1>(1);
  const [userPart, setUserPart] = useState('');
  const [chosenSuffix, setChosenSuffix] = useState('');
  const [typedEmail, setTypedEmail] = useState('');
  const [code, setCode] = useState('');
  const [inviteCode, setInviteCode] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [cooldown, setCooldown] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const suffix = suffixes.length > 0 && !suffixes.includes(chosenSuffix) ? suffixes[0] : chosenSuffix;
  const email = wholeAddress(suffixes, userPart, suffix, typedEmail);

  useEffect(() => {
    if (cooldown <= 0) return;
    const timer = window.setTimeout(() => setCooldown((s) => Math.max(0, s - 1)), 1000);
    return () => window.clearTimeout(timer);
  }, [cooldown]);

  const goTo = (next: 0 | 1 | 2) => {
    setDirection(next > step ? 1 : -1);
    setStep(next);
  };

  const goBack = () => {
    setError(null);
    if (step === 2) {
      setPassword('');
      goTo(1);
    } else if (step === 1) {
      setCode('');
      goTo(0);
    }
  };

  const sendCode = async () => {
    setError(null);
    setSending(true);
    try {
      await invoke('send_email_verify', { email });
      setCooldown(CODE_COOLDOWN_S);
    } catch (err) {
      setError(authErrorText(err, t('verify_failed')));
    } finally {
      setSending(false);
    }
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (step === 0) {
      setError(null);
      if (email) goTo(1);
      return;
    }
    if (step === 1) {
      if (code) goTo(2);
      return;
    }
    if (!password || busy) return;
    setBusy(true);
    try {
      const user = await invoke('register', {
        email,
        password,
        emailCode: code,
        inviteCode: inviteCode === '' ? null : inviteCode,
      });
      onSuccess(user);
    } catch (err) {
      setError(authErrorText(err, t('register_failed')));
    } finally {
      setBusy(false);
    }
  };

  const backButton = (
    <Button variant="outline" onClick={goBack} className="flex-1">
      {t('back')}
    </Button>
  );

  return (
    <div data-testid="register-form">
      <FormHeader title={t('create_account_title')} subtitle={t('register_subtitle')} />
      <ErrorBox text={error} />
      <form onSubmit={submit} noValidate={step !== 0}>
        <Step step={step} direction={direction}>
          {step === 0 && (
            <>
              <Field label={t('email')} htmlFor="register-email">
                {suffixes.length > 0 ? (
                  <div className="flex h-10 w-full items-center rounded-lg border border-input bg-secondary/50 focus-within:border-ring focus-within:ring-2 focus-within:ring-ring/30">
                    <Mail className="ml-3 h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
                    <input
                      id="register-email"
                      autoFocus
                      required
                      autoComplete="username"
                      placeholder={t('email_username')}
                      value={userPart}
                      onChange={(e) => setUserPart(e.target.value.replace(/@/g, ''))}
                      className="h-full min-w-0 flex-1 bg-transparent px-2 text-sm text-foreground placeholder:text-muted-foreground focus:outline-none"
                    />
                    <span className="h-5 w-px bg-border" aria-hidden />
                    <select
                      aria-label="suffix"
                      value={suffix}
                      onChange={(e) => setChosenSuffix(e.target.value)}
                      className="h-full max-w-[45%] bg-transparent px-2 text-sm text-foreground focus:outline-none"
                    >
                      {suffixes.map((s) => (
                        <option key={s} value={s} className="bg-popover text-popover-foreground">
                          {s.startsWith('@') ? s : `@${s}`}
                        </option>
                      ))}
                    </select>
                  </div>
                ) : (
                  <Input
                    id="register-email"
                    type="email"
                    autoFocus
                    required
                    autoComplete="username"
                    placeholder={EMAIL_PLACEHOLDER}
                    startIcon={<Mail className="h-4 w-4" />}
                    value={typedEmail}
                    onChange={(e) => setTypedEmail(e.target.value)}
                  />
                )}
              </Field>
              <Field label={t('invite_code')} htmlFor="register-invite">
                <Input
                  id="register-invite"
                  placeholder={t('invite_code_placeholder')}
                  value={inviteCode}
                  onChange={(e) => setInviteCode(e.target.value)}
                />
              </Field>
              <Button type="submit" className="w-full" disabled={!email} data-testid="register-next">
                {t('next')}
              </Button>
            </>
          )}
          {step === 1 && (
            <>
              <EmailChip email={email} changeText={t('change')} onClick={goBack} />
              <Field label={t('verification_code')} htmlFor="register-code">
                <div className="flex gap-2">
                  <Input
                    id="register-code"
                    autoFocus
                    required
                    maxLength={6}
                    inputMode="numeric"
                    autoComplete="one-time-code"
                    placeholder={t('enter_code')}
                    value={code}
                    onChange={(e) => setCode(e.target.value)}
                  />
                  <Button
                    variant="secondary"
                    onClick={() => void sendCode()}
                    disabled={sending || cooldown > 0}
                    isLoading={sending}
                    className="w-32 shrink-0"
                    data-testid="send-code"
                  >
                    {cooldown > 0 ? `${cooldown}s` : t('send_code')}
                  </Button>
                </div>
                <p className="mt-1.5 text-xs text-muted-foreground">{t('code_sent_hint')}</p>
              </Field>
              <div className="flex gap-3">
                {backButton}
                <Button type="submit" className="flex-[2]" disabled={!code} data-testid="register-code-next">
                  {t('next')}
                </Button>
              </div>
            </>
          )}
          {step === 2 && (
            <>
              <EmailChip email={email} changeText={t('change')} onClick={goBack} />
              <Field label={t('choose_password')} htmlFor="register-password">
                <Input
                  id="register-password"
                  type="password"
                  autoFocus
                  required
                  autoComplete="new-password"
                  placeholder={t('create_strong_password')}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                />
                <p className="mt-1.5 text-xs text-muted-foreground">{t('password_hint')}</p>
              </Field>
              <div className="flex gap-3">
                {backButton}
                <Button
                  type="submit"
                  className="flex-[2]"
                  disabled={!password}
                  isLoading={busy}
                  data-testid="register-submit"
                >
                  {t('create_account')}
                </Button>
              </div>
            </>
          )}
        </Step>
      </form>
      <SwitchLink question={t('have_account')} link={t('sign_in')} onClick={onLoginClick} testId="to-login" />
    </div>
  );
}
